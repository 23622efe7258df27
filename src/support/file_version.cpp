#include "support/file_version.h"

namespace qd {

std::string LeggiVersione(VersionInfo& versions, const std::string& path) {
  auto info = versions.Query(path);
  if (!info || info->block_size == 0) return {};
  auto half = [](uint32_t word, int shift) { return std::to_string((word >> shift) & 0xFFFFu); };
  return half(info->file_version_ms, 16) + "." + half(info->file_version_ms, 0) + "." +
         half(info->file_version_ls, 16) + "." + half(info->file_version_ls, 0);
}

}  // namespace qd
