/*
 * Turns the bytes of a settings file into UTF-8 text and back, keeping the encoding it was found
 * in. DecodeProfile tries the two UTF-16 marks first, then valid UTF-8, and falls back to
 * Windows-1252; EncodeProfile reverses each branch. A lone UTF-16 surrogate survives the round
 * trip as a three-byte sequence, which TextCharAt reads and TextToUtf16 writes back as the same
 * unit. ProfileValueText swaps such sequences for U+FFFD before a value is handed out.
 */
#include "platform/posix/profile_encoding.h"

#include <cstdint>
#include <optional>

#include "platform/posix/windows_1252.h"
#include "platform/text.h"

namespace qd {
namespace {

constexpr std::string_view kUtf16LeMark("\xFF\xFE", 2);
constexpr std::string_view kUtf16BeMark("\xFE\xFF", 2);
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The character at `at`: a well-formed UTF-8 sequence, or a surrogate in
// its three-byte form (as a UTF-16 file's lone surrogate is kept).
std::optional<Utf8Char> TextCharAt(std::string_view text, size_t at) {
  if (auto character = DecodeUtf8At(text, at)) return character;
  if (text.size() - at < 3) return std::nullopt;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (byte(0) != 0xED || (byte(1) & 0xE0) != 0xA0 || (byte(2) & 0xC0) != 0x80)
    return std::nullopt;
  // Lead byte ED carries the fixed high bits, so only the low twelve bits come from the tail. For
  // ED A0 80 the code is 0xD000 | (0x20 << 6) | 0 = 0xD800.
  return Utf8Char{static_cast<char32_t>(0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
}

// The units of a UTF-16 text (no mark); an odd last byte is left out.
std::string Utf16ToText(std::string_view bytes, bool big_endian) {
  const auto unit = [&](size_t index) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[2 * index]);
    const auto second = static_cast<unsigned char>(bytes[2 * index + 1]);
    return big_endian ? (first << 8) | second : (second << 8) | first;
  };
  const size_t count = bytes.size() / 2;
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char32_t code = unit(i);
    // A high surrogate joins only a low one that follows it at once; an unpaired one goes to
    // AppendUtf8 alone. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(text, code);
  }
  return text;
}

std::string TextToUtf16(std::string_view text, bool big_endian) {
  std::string bytes(big_endian ? kUtf16BeMark : kUtf16LeMark);
  bytes.reserve(2 + 2 * text.size());
  const auto put = [&](char32_t unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes.push_back(big_endian ? high : low);
    bytes.push_back(big_endian ? low : high);
  };
  for (size_t at = 0; at < text.size();) {
    const std::optional<Utf8Char> character = TextCharAt(text, at);
    char32_t code = character ? character->code : kReplacement;
    // A byte that starts no character is skipped on its own, so each bad byte gives one U+FFFD and
    // the scan resumes at the next byte.
    at += character ? character->length : 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return bytes;
}

}  // namespace

ProfileText DecodeProfile(std::string_view bytes) {
  for (const ProfileEncoding encoding : {ProfileEncoding::kUtf16Le, ProfileEncoding::kUtf16Be}) {
    const bool big_endian = encoding == ProfileEncoding::kUtf16Be;
    const std::string_view mark = big_endian ? kUtf16BeMark : kUtf16LeMark;
    if (bytes.substr(0, mark.size()) != mark) continue;
    // The mark is matched before anything else, and an odd byte count makes the file unwritable
    // because reading drops the last byte.
    return {encoding, Utf16ToText(bytes.substr(mark.size()), big_endian), bytes.size() % 2 == 0};
  }
  const bool holds_nul = bytes.find('\0') != std::string_view::npos;
  // Valid UTF-8 is kept byte for byte, its own mark included; Windows-1252 is assumed only when
  // the bytes are not valid UTF-8.
  if (IsValidUtf8(bytes)) return {ProfileEncoding::kUtf8, std::string(bytes), !holds_nul};
  return {ProfileEncoding::kWindows1252, Windows1252ToUtf8(bytes), !holds_nul};
}

std::string EncodeProfile(std::string_view text, ProfileEncoding encoding) {
  switch (encoding) {
    case ProfileEncoding::kUtf8:
      break;
    case ProfileEncoding::kWindows1252:
      return Utf8ToWindows1252(text);
    case ProfileEncoding::kUtf16Le:
      return TextToUtf16(text, false);
    case ProfileEncoding::kUtf16Be:
      return TextToUtf16(text, true);
  }
  // kUtf8 falls out of the switch, and the text is returned unchanged because it is already in
  // that encoding.
  return std::string(text);
}

std::string ProfileValueText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t at = 0; at < value.size();) {
    const std::optional<Utf8Char> character = TextCharAt(value, at);
    // Each three-byte surrogate sequence becomes a single U+FFFD; every other byte is copied as it
    // stands.
    if (character && IsSurrogate(character->code)) {
      AppendUtf8(out, kReplacement);
      at += character->length;
    } else {
      const size_t length = character ? character->length : 1;
      out.append(value.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace qd
