#include "checksum/crc32.h"

#if QD_CRC32_ISAL
#include <isa-l/crc.h>
#else
#include <zlib.h>

#include <algorithm>
#include <climits>
#endif

namespace qd {

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  // Nothing to add: the CRC so far, even for a null `data` (where zlib would
  // answer 0).
  if (size == 0) return crc;
  const auto* bytes = static_cast<const unsigned char*>(data);
#if QD_CRC32_ISAL
  return crc32_gzip_refl(crc, bytes, size);
#else
  while (size > 0) {  // zlib takes at most 4 GiB - 1 at a time
    const size_t piece = std::min<size_t>(size, UINT_MAX);
    crc = static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(piece)));
    bytes += piece;
    size -= piece;
  }
  return crc;
#endif
}

}  // namespace qd
