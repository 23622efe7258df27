/*
 * Converts between UTF-8 and the system's ANSI code page, through win32_text's ToAnsi and
 * FromAnsi.
 */
#include "platform/code_page.h"
#include "platform/win32/win32_text.h"

namespace qd {

std::string ToSingleByte(const std::string& utf8) { return win32::ToAnsi(utf8); }
std::string FromSingleByte(const std::string& bytes) { return win32::FromAnsi(bytes); }

}  // namespace qd
