// Windows-1252, the single-byte code page Windows uses for Western European
// languages, for files that Windows programs wrote and that the POSIX build
// reads: a settings file that is not valid UTF-8 is taken to be in it.
#pragma once

#include <string>
#include <string_view>

namespace qd {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// Every byte becomes its character; the five bytes the code page leaves
// undefined become U+0081, U+008D, U+008F, U+0090 and U+009D, as Windows
// converts them, so that any file converts back byte for byte.
std::string Windows1252ToUtf8(std::string_view bytes);

// The reverse; a character the code page lacks becomes "?", as Windows
// writes it. Malformed UTF-8 bytes become "?" too.
std::string Utf8ToWindows1252(std::string_view utf8);

}  // namespace qd
