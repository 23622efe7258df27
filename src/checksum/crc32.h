// CRC-32 as ZIP archives record it (reflected polynomial 0xEDB88320, the
// register starting and ending inverted): the one implementation of the
// program and of the unzip library. Neither includes the other, so it lives
// beneath both and includes nothing of either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qd {

// The CRC of the bytes so far followed by `size` more at `data`; start with
// `crc` = 0. Crc32(Crc32(0, a), b) == Crc32(0, a followed by b). Computed by
// ISA-L where the build has it (with the processor's carry-less
// multiplication where it has one), by zlib otherwise.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

namespace crc32_table {

constexpr std::array<uint32_t, 256> Make() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    table[byte] = crc;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kTable = Make();

}  // namespace crc32_table

// One byte into the bare register, without the inversions: the step the ZIP
// cipher's keys are updated with, one byte at a time. For data, Crc32.
inline uint32_t Crc32Step(uint32_t reg, uint8_t byte) {
  return crc32_table::kTable[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

}  // namespace qd
