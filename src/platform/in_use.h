// Whether a file is in use by a running program, where deleting it would
// not tell (on Windows the failed delete is the answer, so the check there
// answers "not in use" and leaves it to the delete).
#pragma once

#include <string>

namespace qd {

class InUseCheck {
 public:
  virtual ~InUseCheck() = default;
  // True when a process on this machine has the file open or mapped, or a
  // file server on this machine holds it open for a client. `path` in
  // Windows form. A file that does not exist is not in use.
  virtual bool InUse(const std::string& path) = 0;
};

}  // namespace qd
