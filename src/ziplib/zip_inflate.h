// Raw deflate decoding behind one small interface. Two decoders: zlib's, always there, and a faster one where the
// build has it (QD_ZIPLIB_FAST_INFLATE). The decoding loop in zip_decode.cpp
// drives either the same way; the fast one goes first and zlib takes over an
// entry the fast one rejects, so zlib has the last word on damaged data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qd::ziplib {

class RawInflater {
 public:
  enum class Step { kMore, kEnd, kError };
  virtual ~RawInflater() = default;
  // Ready for a new stream.
  virtual bool Reset() = 0;
  // The next compressed bytes; called only once the previous ones are used up.
  virtual void Feed(const uint8_t* data, size_t length) = 0;
  // Compressed bytes given and not yet used. After kEnd: those past the
  // stream's end.
  virtual size_t InputLeft() const = 0;
  // Decodes into `out` (room for `room` bytes); `produced` says how many came.
  // kEnd once the final block has been decoded and written out whole.
  virtual Step Run(uint8_t* out, size_t room, size_t* produced) = 0;
  // What the last kError found.
  virtual std::string Message() const = 0;
};

std::unique_ptr<RawInflater> MakeZlibInflater();
// The faster decoder, or null in a build without one.
std::unique_ptr<RawInflater> MakeFastInflater();

}  // namespace qd::ziplib
