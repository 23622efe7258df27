// The file version of an executable, as the platform's version functions
// report it: the size of the file's version information block and the two
// file-version words of its root fixed file information record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qd {

struct FixedFileVersion {
  uint32_t block_size = 0;       // size in bytes of the version information block
  uint32_t file_version_ms = 0;  // high half = major, low half = minor
  uint32_t file_version_ls = 0;  // high half = build, low half = revision
};

class VersionInfo {
 public:
  virtual ~VersionInfo() = default;
  // The version information of the file at `path` (Windows form). Nothing
  // when the file is missing, cannot be read, is not an executable, has no
  // version resource, or the resource is malformed. Never throws.
  virtual std::optional<FixedFileVersion> Query(const std::string& path) = 0;
};

}  // namespace qd
