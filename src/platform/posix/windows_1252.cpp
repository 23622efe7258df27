#include "platform/posix/windows_1252.h"

#include "platform/odbc/utf16.h"

namespace qd {
namespace {

// The characters of bytes 0x80-0x9F; the rest of the upper half is Latin-1.
constexpr char16_t kUpper[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  // Malformed bytes come back as U+FFFD, so the text differs.
  return Utf16ToUtf8(Utf8ToUtf16(bytes)) == bytes;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::u16string wide;
  wide.reserve(bytes.size());
  for (char byte : bytes) {
    const unsigned char value = static_cast<unsigned char>(byte);
    wide.push_back(value >= 0x80 && value < 0xA0 ? kUpper[value - 0x80] : char16_t{value});
  }
  return Utf16ToUtf8(wide);
}

std::string Utf8ToWindows1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char16_t unit : Utf8ToUtf16(utf8)) {
    char byte = '?';
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      byte = static_cast<char>(unit);
    } else {
      for (int i = 0; i < 32; ++i)
        if (kUpper[i] == unit) byte = static_cast<char>(0x80 + i);
    }
    out.push_back(byte);
  }
  return out;
}

}  // namespace qd
