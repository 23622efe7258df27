// On Windows a file in use by a running program cannot be deleted, and the
// installation's delete is the probe: this check has nothing to add.
#pragma once

#include "platform/in_use.h"

namespace qd {

class Win32InUseCheck final : public InUseCheck {
 public:
  bool InUse(const std::string&) override { return false; }
};

}  // namespace qd
