// The code page of POSIX systems: UTF-8, the tool's own encoding.
#pragma once

#include "platform/code_page.h"

namespace qd {

class PosixCodePage final : public CodePage {
 public:
  std::string ToSingleByte(const std::string& utf8) override { return utf8; }
  std::string FromSingleByte(const std::string& bytes) override { return bytes; }
};

}  // namespace qd
