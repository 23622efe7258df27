// Small text rules shared by the core and the backends.
#pragma once

#include <string>
#include <string_view>

namespace qd {

// The capital of an ASCII letter; every other byte as it is (UTF-8 safe).
inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text in capitals (ASCII letters only).
inline std::string UCase(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

// Equal without regard to the case of ASCII letters.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace qd
