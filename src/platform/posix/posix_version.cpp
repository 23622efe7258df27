#include "platform/posix/posix_version.h"

#include "platform/run_error.h"
#include "platform/posix/pe_version.h"

namespace qd {

std::optional<FixedFileVersion> PosixVersionInfo::Query(const std::string& path) {
  const std::optional<uint64_t> size = files_.FileSize(path);
  if (!size) return std::nullopt;  // missing: no version information
  // Only the headers and the resource tree are read, whatever the size.
  const ImageRead read = [&](uint64_t offset, size_t length) {
    try {
      return files_.ReadPart(path, offset, length);
    } catch (const RunError&) {
      return std::string();  // unreadable: the parse finds too few bytes
    }
  };
  return ParsePeVersion(*size, read);
}

}  // namespace qd
