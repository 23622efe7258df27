/*
 * Turns a fixed file-version record into dotted text or one 64-bit number. LeggiVersione queries a
 * VersionInfo for a path and formats the result. Both forms treat an absent record, or one whose
 * block_size is 0, as having no version.
 */
#include "support/file_version.h"

namespace qd {

std::string LeggiVersione(VersionInfo& versions, const std::string& path) {
  return VersionText(versions.Query(path));
}

std::string VersionText(const std::optional<FixedFileVersion>& version) {
  if (!version || version->block_size == 0) return {};
  // Each 32-bit word holds two 16-bit parts, high half first: the ms word gives major then minor.
  auto half = [](uint32_t word, int shift) { return std::to_string((word >> shift) & 0xFFFFu); };
  return half(version->file_version_ms, 16) + "." + half(version->file_version_ms, 0) + "." +
         half(version->file_version_ls, 16) + "." + half(version->file_version_ls, 0);
}

std::optional<uint64_t> VersionNumber(const std::optional<FixedFileVersion>& version) {
  if (!version || version->block_size == 0) return std::nullopt;
  // The ms word fills the upper 32 bits, so these numbers sort in the same order as the four
  // dotted parts.
  return (uint64_t{version->file_version_ms} << 32) | version->file_version_ls;
}

}  // namespace qd
