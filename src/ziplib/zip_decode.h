// Decoding one entry's data: traditional decryption, stored or deflated data
// (raw inflate, zip_inflate.h), the CRC-32 check, and where the bytes go.
// Memory is bounded by the buffers of DecodeBuffers whatever the entry's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ziplib/zip_archive.h"
#include "ziplib/zip_inflate.h"

namespace qd::ziplib {

// The traditional (ZipCrypto) cipher state.
class ZipCrypto {
 public:
  explicit ZipCrypto(const std::string& password);
  uint8_t Decrypt(uint8_t cipher) {
    uint32_t temp = (keys_[2] & 0xFFFF) | 2;
    uint8_t plain = cipher ^ static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
    Update(plain);
    return plain;
  }
  void Decrypt(uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) data[i] = Decrypt(data[i]);
  }

 private:
  void Update(uint8_t plain);
  uint32_t keys_[3];
};

inline constexpr size_t kEncryptionHeaderSize = 12;

// Decrypts the 12-byte header with `password` and checks its last byte
// against the entry (CRC or, with a data descriptor, the time). On success
// `crypto` holds the state for the data that follows.
bool CheckPassword(const ArchiveEntry& entry, const uint8_t header[kEncryptionHeaderSize],
                   const std::string& password, ZipCrypto* crypto);

// Where decoded bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False stops decoding; `error` then says why.
  virtual bool Put(const uint8_t* data, size_t length, std::string* error) = 0;
  virtual bool Finish(std::string* error) {
    (void)error;
    return true;
  }
};

// Turns the line ends of text into CR LF before passing the bytes on: LF, CR
// and CR LF all become CR LF. Whether the entry is text is decided on its
// first block when the entry is not marked as text.
class CrLfSink : public ByteSink {
 public:
  CrLfSink(ByteSink* next, bool marked_text)
      : next_(next), decided_(marked_text), text_(marked_text) {}
  bool Put(const uint8_t* data, size_t length, std::string* error) override;
  bool Finish(std::string* error) override;

 private:
  ByteSink* next_;
  bool decided_;
  bool text_;
  bool pending_cr_ = false;
  std::vector<uint8_t> buffer_;
};

// True when the bytes look like text: no NUL and no control characters other
// than tab, line ends, form feed, backspace, escape and the DOS end-of-file mark.
bool LooksLikeText(const uint8_t* data, size_t length);

// Buffers and inflate states of one decoding thread, reused from entry to
// entry. `fast` is the faster decoder (null in a build without one); zlib's
// is made when first needed.
class DecodeBuffers {
 public:
  static constexpr size_t kInputSize = 1 << 20;
  static constexpr size_t kOutputSize = 1 << 20;
  // `use_fast` false decodes with zlib alone.
  explicit DecodeBuffers(bool use_fast = true);
  DecodeBuffers(const DecodeBuffers&) = delete;
  DecodeBuffers& operator=(const DecodeBuffers&) = delete;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  std::unique_ptr<RawInflater> fast;
  std::unique_ptr<RawInflater> zlib;
};

enum class DecodeStatus { kOk, kCorrupt, kReadFailed, kSinkFailed, kStopped };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  std::string message;
};

// Decodes the entry (stored or deflated) into `sink`, checking that the data
// ends exactly with the compressed size, yields exactly the declared size
// and matches the CRC-32. Deflated data goes to the fast decoder first; when
// it finds the data invalid, zlib decodes the entry again from its start,
// passing on only what the sink has not had yet, and its verdict stands. `crypto` is the state after the encryption header
// (null for an entry without encryption). `stop` is polled between blocks.
DecodeResult DecodeEntry(ArchiveInput& input, const ArchiveEntry& entry, ZipCrypto* crypto,
                         ByteSink* sink, DecodeBuffers* buffers,
                         const std::atomic<bool>* stop = nullptr);

// The largest size that `compressed` bytes of the entry's method can yield;
// a declared size beyond it is a lie.
uint64_t MaxDecodedSize(const ArchiveEntry& entry);

}  // namespace qd::ziplib
