// Small text rules shared by the core and the backends.
#pragma once

#include <cstdint>
#include <optional>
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

// One UTF-8 sequence: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t code;
  size_t length;
};

// The well-formed UTF-8 sequence that starts at byte `at`, or nothing when
// the bytes there are none: a stray continuation byte, a lead byte that
// cannot start one (C0, C1, F5..FF), a sequence cut short, an overlong form,
// a surrogate or a code point past U+10FFFF.
inline std::optional<Utf8Char> DecodeUtf8At(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  if (lead < 0xC2 || lead > 0xF4) return std::nullopt;
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() - at < length) return std::nullopt;
  char32_t code = lead & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return std::nullopt;
  return Utf8Char{code, length};
}

// Appends a code point up to U+10FFFF in UTF-8's form (a surrogate too, in
// its three-byte form, for callers that keep one).
inline void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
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
