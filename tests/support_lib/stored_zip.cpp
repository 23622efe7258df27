/*
 * Builds a ZIP archive of stored entries byte by byte. Each entry's local header, name, extra
 * field and data go into `archive`, while its directory record is gathered in `directory`. The
 * directory and an end record are appended after the last entry. Every number is written
 * little-endian through u16 and u32.
 */
#include "support_lib/stored_zip.h"

#include <cstdint>

namespace qd::testing {

std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries,
                      const ZipStamp& stamp) {
  auto crc32 = [](const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
      crc ^= byte;
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is XORed in only then.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  auto u16 = [](std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& out, uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  const uint32_t dos_time = stamp.dos_time;
  const uint32_t dos_date = stamp.dos_date;
  const uint32_t flags = stamp.descriptor ? 0x0008 : 0;
  std::string archive, directory;
  for (const auto& [name, data] : entries) {
    // The offset is taken before the header is written, so the directory record points at the
    // header's start.
    uint32_t offset = static_cast<uint32_t>(archive.size());
    uint32_t crc = crc32(data);
    u32(archive, 0x04034B50);
    u16(archive, 20), u16(archive, flags), u16(archive, 0);
    u16(archive, dos_time), u16(archive, dos_date);
    // With a descriptor, in_header is 0 and the local CRC and sizes are written as zero; the real
    // values follow the data.
    const uint32_t in_header = stamp.descriptor ? 0 : 1;
    u32(archive, crc * in_header), u32(archive, data.size() * in_header);
    u32(archive, data.size() * in_header);
    u16(archive, name.size()), u16(archive, stamp.local_extra.size());
    archive += name + stamp.local_extra + data;
    if (stamp.descriptor) {
      u32(archive, 0x08074B50);
      u32(archive, crc), u32(archive, data.size()), u32(archive, data.size());
    }
    u32(directory, 0x02014B50);
    u16(directory, 20), u16(directory, 20), u16(directory, flags), u16(directory, 0);
    u16(directory, dos_time), u16(directory, dos_date);
    u32(directory, crc), u32(directory, data.size()), u32(directory, data.size());
    // Directory records carry no extra field and no comment, whatever local_extra holds.
    u16(directory, name.size()), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u16(directory, 0), u32(directory, 0), u32(directory, offset);
    directory += name;
  }
  uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  u32(archive, 0x06054B50);
  // The entry count is written twice, then the directory's size and its offset from the archive's
  // start.
  u16(archive, 0), u16(archive, 0), u16(archive, entries.size()), u16(archive, entries.size());
  u32(archive, directory.size()), u32(archive, directory_offset), u16(archive, 0);
  return archive;
}

}  // namespace qd::testing
