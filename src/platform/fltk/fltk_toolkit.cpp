#include "platform/fltk/fltk_toolkit.h"

namespace qd {

std::unique_ptr<Toolkit> CreateFltkToolkit() { return nullptr; }

}  // namespace qd
