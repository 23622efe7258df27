#include "platform/posix/posix_version.h"

#include "platform/run_error.h"
#include "platform/posix/pe_version.h"

namespace qd {

std::optional<FixedFileVersion> PosixVersionInfo::Query(const std::string& path) {
  std::string image;
  try {
    image = files_.ReadAll(path);
  } catch (const RunError&) {
    return std::nullopt;  // missing or unreadable: no version information
  }
  return ParsePeVersion(image);
}

}  // namespace qd
