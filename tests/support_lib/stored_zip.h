// A ZIP archive of stored entries, made by the tests themselves so that
// each test knows every byte of it: local headers with sizes and CRC-32 (or a
// data descriptor after the data), the directory in entry order, no comment.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qd::testing {

// How the archive stamps its entries: their time and date, an extra field
// in each local header (the directory's records carry none), and whether
// each entry's sizes and CRC-32 follow its data in a data descriptor.
struct ZipStamp {
  uint16_t dos_time = (10u << 11) | (5u << 5) | 4u;
  uint16_t dos_date = ((2026u - 1980u) << 9) | (12u << 5) | 7u;
  std::string local_extra;
  bool descriptor = false;
};

// The archive of `entries` (name, content), in that order.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries,
                      const ZipStamp& stamp = {});

}  // namespace qd::testing
