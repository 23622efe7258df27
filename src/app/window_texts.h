// What the window and its message boxes share: the title every box of the
// run carries, and the line break of the window's texts (a status line of
// two lines, a box of several).
#pragma once

namespace qd {

inline constexpr char kAppTitle[] = "Live Update VUVidedi";
inline constexpr char kCr[] = "\r";

}  // namespace qd
