#include "platform/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qd {
namespace {

// Eight tables: table[k][b] is the CRC of byte b followed by k zero bytes, so
// eight input bytes are folded in with eight look-ups and no loop over bits.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    tables[0][byte] = crc;
  }
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (size_t k = 1; k < 8; ++k)
      tables[k][byte] = (tables[k - 1][byte] >> 8) ^ tables[0][tables[k - 1][byte] & 0xFF];
  return tables;
}

constexpr Tables kTables = MakeTables();

// The table-driven CRC of the register `crc` (already inverted) over `size`
// bytes; gives the register, still inverted.
uint32_t TableCrc(uint32_t crc, const unsigned char* bytes, size_t size) {
  for (; size >= 8; size -= 8, bytes += 8) {
    // Assembled byte by byte: no alignment or byte-order assumption.
    const uint32_t low = (bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                          (uint32_t{bytes[3]} << 24)) ^ crc;
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^
          kTables[5][(low >> 16) & 0xFF] ^ kTables[4][low >> 24] ^ kTables[3][bytes[4]] ^
          kTables[2][bytes[5]] ^ kTables[1][bytes[6]] ^ kTables[0][bytes[7]];
  }
  for (; size > 0; --size, ++bytes) crc = (crc >> 8) ^ kTables[0][(crc ^ *bytes) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
#define QD_FOLDING __attribute__((target("pclmul,sse4.1")))

QD_FOLDING inline __m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x's halves multiplied by k's, added to the next 128 bits of the message.
QD_FOLDING inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Carry-less multiplication folds the data 64 bytes at a time into four
// 128-bit remainders, then into one, then reduces it to 32 bits (Barrett).
// The constants are powers of x modulo the reflected polynomial: x^(4*128+32)
// and x^(4*128-32) for the 512-bit fold, x^(128+32) and x^(128-32) for the
// 128-bit fold, x^64 for the last 32 bits, and the polynomial with its
// Barrett quotient. `size` is a multiple of 16, at least 64.
QD_FOLDING uint32_t FoldedCrc(uint32_t crc, const unsigned char* bytes, size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(bytes + 16), x2 = Load(bytes + 32), x3 = Load(bytes + 48);
  bytes += 64;
  size -= 64;
  for (; size >= 64; bytes += 64, size -= 64) {
    x0 = Fold(x0, k1k2, Load(bytes));
    x1 = Fold(x1, k1k2, Load(bytes + 16));
    x2 = Fold(x2, k1k2, Load(bytes + 32));
    x3 = Fold(x3, k1k2, Load(bytes + 48));
  }
  __m128i x = Fold(Fold(Fold(x0, k3k4, x1), k3k4, x2), k3k4, x3);
  for (; size >= 16; bytes += 16, size -= 16) x = Fold(x, k3k4, Load(bytes));

  // 128 bits to 64, then to 32 (each adding 32 zero bits to the message).
  x = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x, 0x01), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00),
                    _mm_srli_si128(x, 4));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10), mask32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  if (size >= 64 && CanFold()) {
    const size_t folded = size & ~size_t{15};
    crc = FoldedCrc(crc, bytes, folded);
    bytes += folded;
    size -= folded;
  }
#endif
  return ~TableCrc(crc, bytes, size);
}

}  // namespace qd
