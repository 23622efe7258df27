// CRC-32 as ZIP archives record it (reflected polynomial 0xEDB88320, the
// register starting and ending inverted), computed piece by piece, with the
// processor's carry-less multiplication where it has one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd {

// The CRC of the bytes so far followed by `size` more at `data`; start with
// `crc` = 0. Crc32(Crc32(0, a), b) == Crc32(0, a followed by b).
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace qd
