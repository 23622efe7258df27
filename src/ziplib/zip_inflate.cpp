/*
 * Puts two raw-deflate decoders behind RawInflater: zlib's, and ISA-L's igzip when
 * QD_ZIPLIB_FAST_INFLATE is set, handed out by the two factories at the end. Each wrapper clamps
 * the input and output pieces to what a 32-bit count holds. It maps the library's return code onto
 * kMore, kEnd or kError and keeps the last error text for Message. A caller resets before each
 * stream, feeds a new piece once InputLeft reaches zero, and calls Run until kEnd or kError.
 */
#include "ziplib/zip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if QD_ZIPLIB_FAST_INFLATE
#include <isa-l/igzip_lib.h>
#endif

namespace qd::ziplib {
namespace {

// Both libraries take at most 4 GiB - 1 at a time.
constexpr size_t kMaxPiece = UINT_MAX;

// The z_stream is set up on the first Reset; ready_ records whether inflateEnd is owed when the
// object goes.
class ZlibInflater : public RawInflater {
 public:
  ~ZlibInflater() override {
    if (ready_) inflateEnd(&stream_);
  }

  bool Reset() override {
    if (!ready_) {
      stream_ = z_stream{};
      // Negative window bits select raw deflate with no zlib header or trailer, which is how zip
      // entries store their data.
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return false;
      ready_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
      return false;
    }
    // Any input left over from the previous entry is dropped, so InputLeft reads 0 until the next
    // Feed.
    stream_.avail_in = 0;
    return true;
  }

  void Feed(const uint8_t* data, size_t length) override {
    stream_.next_in = const_cast<Bytef*>(data);
    // The clamp keeps the cast to uInt from wrapping; a 1 MiB piece from DecodeBuffers passes
    // whole.
    stream_.avail_in = static_cast<uInt>(std::min(length, kMaxPiece));
  }

  size_t InputLeft() const override { return stream_.avail_in; }

  Step Run(uint8_t* out, size_t room, size_t* produced) override {
    room = std::min(room, kMaxPiece);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(room);
    int rc = inflate(&stream_, Z_NO_FLUSH);
    *produced = room - stream_.avail_out;
    if (rc == Z_STREAM_END) return Step::kEnd;
    // No progress possible: the caller sees no output and no input left.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Step::kMore;
    // zlib may leave msg null, and a null pointer cannot build a std::string, so an empty text
    // stands in.
    message_ = stream_.msg != nullptr ? stream_.msg : "";
    return Step::kError;
  }

  std::string Message() const override { return message_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::string message_;
};

#if QD_ZIPLIB_FAST_INFLATE

class IsalInflater : public RawInflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) {}

  bool Reset() override {
    isal_inflate_init(state_.get());  // raw deflate, the full 32 KiB window
    return true;
  }

  void Feed(const uint8_t* data, size_t length) override {
    state_->next_in = const_cast<uint8_t*>(data);
    state_->avail_in = static_cast<uint32_t>(std::min(length, kMaxPiece));
  }

  // Past the end the decoder may hold whole bytes in its bit buffer that
  // belong to what follows the stream.
  size_t InputLeft() const override {
    // read_in_length counts bits already pulled from next_in into the bit buffer, so dividing by 8
    // returns the whole bytes; for example, 21 bits give back 2 bytes.
    size_t left = state_->avail_in;
    if (state_->block_state == ISAL_BLOCK_FINISH && state_->read_in_length > 0)
      left += static_cast<size_t>(state_->read_in_length) / 8;
    return left;
  }

  Step Run(uint8_t* out, size_t room, size_t* produced) override {
    room = std::min(room, kMaxPiece);
    state_->next_out = out;
    state_->avail_out = static_cast<uint32_t>(room);
    int rc = isal_inflate(state_.get());
    *produced = room - state_->avail_out;
    // Negative codes are errors: the three known ones get a text and any other shows its number.
    if (rc < 0) {
      message_ = rc == ISAL_INVALID_BLOCK     ? "invalid block"
                 : rc == ISAL_INVALID_SYMBOL  ? "invalid symbol"
                 : rc == ISAL_INVALID_LOOKBACK ? "invalid distance"
                                               : "error " + std::to_string(rc);
      return Step::kError;
    }
    // The end is judged from block_state, not from rc.
    if (state_->block_state == ISAL_BLOCK_FINISH) return Step::kEnd;
    if (rc != ISAL_DECOMP_OK) {  // a dictionary asked for, or anything unexpected
      message_ = "unexpected state " + std::to_string(rc);
      return Step::kError;
    }
    // Output room is full or the input is used up; the caller supplies more of whichever ran out.
    return Step::kMore;
  }

  std::string Message() const override { return message_; }

 private:
  std::unique_ptr<inflate_state> state_;  // about 90 KiB: not on a thread's stack
  std::string message_;
};

#endif

}  // namespace

#if QD_ZIPLIB_FAST_INFLATE
std::unique_ptr<RawInflater> MakeFastInflater() { return std::make_unique<IsalInflater>(); }
#else
// A null result makes the caller decode with zlib alone.
std::unique_ptr<RawInflater> MakeFastInflater() { return nullptr; }
#endif

std::unique_ptr<RawInflater> MakeZlibInflater() { return std::make_unique<ZlibInflater>(); }

}  // namespace qd::ziplib
