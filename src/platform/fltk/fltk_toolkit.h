// The FLTK window of the POSIX build.
#pragma once

#include <memory>
#include <string>

#include "platform/toolkit.h"

namespace qd {

// A toolkit with a real FLTK window, or nothing when no display can be opened
// (DISPLAY unset, or the X server does not answer); it never ends the process
// for want of a display. The display, once open, stays open for the process.
std::unique_ptr<Toolkit> CreateFltkToolkit();

// A text as an FLTK label shows it literally: CR, CR LF and LF each start a
// new line, and "@" (symbol marker) is doubled; with `button`, "&" (shortcut
// marker) is doubled too.
std::string FltkLabelText(const std::string& text, bool button = false);

}  // namespace qd
