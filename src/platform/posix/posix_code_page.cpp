/*
 * Both conversions return their input unchanged: UTF-8 is used throughout.
 */
#include "platform/code_page.h"

namespace qd {

std::string ToSingleByte(const std::string& utf8) { return utf8; }
std::string FromSingleByte(const std::string& bytes) { return bytes; }

}  // namespace qd
