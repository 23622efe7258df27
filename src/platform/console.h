// Text for the person at the console: the headless status lines, message
// boxes and progress line, and the command-line texts (--help, --version).
// Texts are UTF-8 inside the tool. A console gets them as characters, so
// whatever code page it shows (on Windows through WriteConsoleW, never as
// bytes in the console's OEM code page); a file or a pipe gets them as UTF-8
// bytes, without a byte-order mark, with bare line feeds, on every system.
#pragma once

#include <cstdio>
#include <string_view>

namespace qd {

// Writes `utf8` to `stream` (standard output, standard error, or any other
// stream) and flushes it.
void WriteUserText(std::FILE* stream, std::string_view utf8);

}  // namespace qd
