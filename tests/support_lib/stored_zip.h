// A ZIP archive of stored entries, made by the tests themselves so that
// each test knows every byte of it: local headers with sizes and CRC-32, no
// data descriptors, the directory in entry order, no comment.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qd::testing {

// The archive of `entries` (name, content), in that order.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qd::testing
