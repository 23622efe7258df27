// Texts are UTF-8 inside the tool; files that other programs read in the
// system's single-byte (ANSI) code page get their bytes through these. On
// POSIX the code page is UTF-8 and both are the identity. Each platform's
// build provides them.
#pragma once

#include <string>

namespace qd {

std::string ToSingleByte(const std::string& utf8);
std::string FromSingleByte(const std::string& bytes);

}  // namespace qd
