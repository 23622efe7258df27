// Interim reader: returns the default for every key and refuses writes.
// The settings-file reader and writer replace this file.
#include "platform/posix/posix_profile.h"

namespace qd {

std::string PosixProfile::GetString(const std::string&, const std::string&,
                                    const std::string& default_value, int, const std::string&) {
  return default_value;
}

bool PosixProfile::WriteString(const std::string&, const std::string&, const std::string&,
                               const std::string&) {
  return false;
}

}  // namespace qd
