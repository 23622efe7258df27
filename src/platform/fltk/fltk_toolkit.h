// The FLTK window of the POSIX build.
#pragma once

#include <memory>

#include "platform/toolkit.h"

namespace qd {

// A toolkit with a real FLTK window, or nothing when no display can be opened.
std::unique_ptr<Toolkit> CreateFltkToolkit();

}  // namespace qd
