// How the bytes of a settings file are text, the way the Windows profile
// functions tell: a UTF-16 byte order mark (FF FE, or FE FF for big-endian)
// makes the file UTF-16; otherwise a file that is valid UTF-8 (with or without
// its mark) is UTF-8, and any other one was written by Windows in
// Windows-1252. The texts inside the tool are UTF-8; a file keeps its
// encoding, and its mark, when a value is written into it.
#pragma once

#include <string>
#include <string_view>

namespace qd {

enum class ProfileEncoding { kUtf8, kWindows1252, kUtf16Le, kUtf16Be };

struct ProfileText {
  ProfileEncoding encoding = ProfileEncoding::kUtf8;
  // The text in UTF-8, a UTF-16 mark left out. A lone surrogate of a UTF-16
  // file stays in it as its own three-byte sequence (ED A0..BF xx), so that
  // the text converts back to the very units it came from.
  std::string text;
  // False when no text converts back to exactly these bytes, or the text may
  // be another encoding misread: a UTF-16 file of an odd number of bytes, a
  // file without a UTF-16 mark that holds NUL bytes (UTF-16 without its
  // mark). Such a file is read as well as it goes and never written into:
  // lines added in another encoding would break it.
  bool writable = true;
};

// The file's bytes as text.
ProfileText DecodeProfile(std::string_view bytes);

// The text back in the encoding (with the UTF-16 mark for a UTF-16 file):
// for a text DecodeProfile gave, the very bytes it came from. In UTF-16 a
// malformed UTF-8 byte becomes U+FFFD; in Windows-1252 a character the code
// page lacks becomes "?", as Windows writes it.
std::string EncodeProfile(std::string_view text, ProfileEncoding encoding);

// A value of the text as the profile functions hand it out: valid UTF-8, a
// lone surrogate of a UTF-16 file given as U+FFFD.
std::string ProfileValueText(std::string_view value);

}  // namespace qd
