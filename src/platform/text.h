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

// True when the text is empty or holds only spaces (the tool's Trim test).
inline bool IsBlank(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

// The first `max_characters` characters of a UTF-8 text, never cutting one
// in two. A byte that does not start a well-formed sequence counts as one
// character, so text in a single-byte code page is cut by bytes.
inline std::string CutCharacters(const std::string& text, size_t max_characters) {
  size_t at = 0;
  for (size_t count = 0; count < max_characters && at < text.size(); ++count) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    size_t next = at + 1;
    if (length > 1 && lead < 0xF8 && at + length <= text.size()) {
      size_t k = 1;
      while (k < length && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80) ++k;
      if (k == length) next = at + length;
    }
    at = next;
  }
  return text.substr(0, at);
}

}  // namespace qd
