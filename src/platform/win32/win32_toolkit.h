// The window of the Windows build, with user32: a borderless popup window,
// three static labels drawn straight on its dark background, the "Uscita"
// button, a window timer, message boxes and the wait cursor.
#pragma once

#include <memory>

#include "platform/toolkit.h"

namespace qd {

// A toolkit with a real window, or nothing when the window cannot be made
// (no desktop to show it on).
std::unique_ptr<Toolkit> CreateWin32Toolkit();

// A label or message text with every lone carriage return (and lone line
// feed) turned into CR LF, the break the system's text drawing knows.
std::string WithCrLf(const std::string& text);

}  // namespace qd
