// Texts are UTF-8 inside the tool; files and libraries that other programs
// read get their bytes in the system's single-byte (ANSI) code page. On
// POSIX the code page is UTF-8 and both calls return their argument.
#pragma once

#include <string>

namespace qd {

class CodePage {
 public:
  virtual ~CodePage() = default;
  // Characters the code page lacks are replaced as the system does.
  virtual std::string ToSingleByte(const std::string& utf8) = 0;
  virtual std::string FromSingleByte(const std::string& bytes) = 0;
};

}  // namespace qd
