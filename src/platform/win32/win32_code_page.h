// The system's ANSI code page, through the conversions of win32_text.
#pragma once

#include "platform/code_page.h"
#include "platform/win32/win32_text.h"

namespace qd {

class Win32CodePage final : public CodePage {
 public:
  std::string ToSingleByte(const std::string& utf8) override { return win32::ToAnsi(utf8); }
  std::string FromSingleByte(const std::string& bytes) override { return win32::FromAnsi(bytes); }
};

}  // namespace qd
