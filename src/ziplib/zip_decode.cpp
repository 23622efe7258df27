/*
 * Decodes one entry's data from an ArchiveInput into a ByteSink and checks the result.
 * CheckPassword tests a password against the entry's encryption header and, on a match, hands over
 * a ZipCrypto state positioned for the data after that header. DecodeEntry then skips the header
 * bytes, copies stored data or inflates deflated data, and decrypts each block it reads. Inflating
 * tries the fast inflater in DecodeBuffers first and reruns with zlib from the start when it
 * reports corrupt data. The declared length and CRC are checked before the sink's Finish is
 * called. CrLfSink can sit in front of another sink to turn line endings of text data into CR LF.
 */
#include "ziplib/zip_decode.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "checksum/crc32.h"

namespace qd::ziplib {

ZipCrypto::ZipCrypto(const std::string& password) : keys_{0x12345678, 0x23456789, 0x34567890} {
  // The three keys start at fixed values, and each password byte is mixed in as plaintext.
  for (char c : password) Update(static_cast<uint8_t>(c));
}

void ZipCrypto::Update(uint8_t plain) {
  keys_[0] = Crc32Step(keys_[0], plain);
  // Key 1 takes the low byte of key 0 and then goes through a multiply-and-add step, mod 2^32.
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = Crc32Step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

// The state is copied into *crypto only on a match, so a wrong password leaves the caller's state
// untouched.
bool CheckPassword(const ArchiveEntry& entry, const uint8_t header[kEncryptionHeaderSize],
                   const std::string& password, ZipCrypto* crypto) {
  ZipCrypto state(password);
  uint8_t plain[kEncryptionHeaderSize];
  for (size_t i = 0; i < kEncryptionHeaderSize; ++i) plain[i] = state.Decrypt(header[i]);
  // Writers streaming with a data descriptor check against the time, the
  // others against the CRC; some mix them up, so either is accepted (the
  // CRC-32 of the data settles it).
  const uint8_t check = plain[kEncryptionHeaderSize - 1];
  // The check byte is the last decrypted header byte. It is compared with the CRC's top byte, and
  // for data-descriptor entries also with the time's high byte.
  const bool match = check == static_cast<uint8_t>(entry.crc >> 24) ||
                     ((entry.flags & kFlagDataDescriptor) != 0 &&
                      check == static_cast<uint8_t>(entry.dos_time >> 8));
  if (match) *crypto = state;
  return match;
}

// Any byte below 0x20 other than the listed control characters marks binary; empty data counts as
// text.
bool LooksLikeText(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\b' || b == 0x1A ||
        b == 0x1B) {
      continue;
    }
    return false;
  }
  return true;
}

bool CrLfSink::Put(const uint8_t* data, size_t length, std::string* error) {
  if (!decided_) {
    decided_ = true;
    // The choice is made once, on the first chunk (at most 64 KiB of it), and holds for all later
    // chunks.
    text_ = LooksLikeText(data, std::min<size_t>(length, 64 * 1024));
  }
  if (!text_) return next_->Put(data, length, error);
  buffer_.clear();
  buffer_.reserve(length + length / 8 + 2);
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    // A CR is held until the next byte is seen, so a CR LF split across two chunks still gives one
    // CR LF. Example: "a\r" then "\nb" gives "a", then "\r\nb".
    if (pending_cr_) {
      pending_cr_ = false;
      buffer_.push_back('\r');
      buffer_.push_back('\n');
      if (b == '\n') continue;
    }
    if (b == '\r') {
      pending_cr_ = true;
    } else if (b == '\n') {
      buffer_.push_back('\r');
      buffer_.push_back('\n');
    } else {
      buffer_.push_back(b);
    }
  }
  // A chunk that was only a held CR leaves the buffer empty, and the next sink is not called.
  return buffer_.empty() || next_->Put(buffer_.data(), buffer_.size(), error);
}

bool CrLfSink::Finish(std::string* error) {
  // A CR held at the very end is written out as CR LF.
  if (pending_cr_) {
    pending_cr_ = false;
    static const uint8_t kCrLf[2] = {'\r', '\n'};
    if (!next_->Put(kCrLf, 2, error)) return false;
  }
  return next_->Finish(error);
}

DecodeBuffers::DecodeBuffers(bool use_fast)
    : input(kInputSize), output(kOutputSize), fast(use_fast ? MakeFastInflater() : nullptr) {}

uint64_t MaxDecodedSize(const ArchiveEntry& entry) {
  uint64_t compressed = entry.compressed_size;
  // The encryption header is not part of the compressed stream.
  if (entry.Encrypted())
    compressed = compressed >= kEncryptionHeaderSize ? compressed - kEncryptionHeaderSize : 0;
  if (entry.method == kMethodStored) return compressed;
  // Deflate's best is 258 bytes from a little over 2 bits; 1032:1 in all.
  constexpr uint64_t kDeflateMaxRatio = 1032;
  // Other methods fall through to the deflate bound. The check keeps the multiplication from
  // wrapping; the result is UINT64_MAX instead.
  if (compressed > UINT64_MAX / kDeflateMaxRatio) return UINT64_MAX;
  return compressed * kDeflateMaxRatio + 1024;
}

namespace {

DecodeResult Corrupt(std::string message) { return {DecodeStatus::kCorrupt, std::move(message)}; }

}  // namespace

namespace {

// One entry's decoding: where its next compressed bytes are, how many are
// left in and out, the running CRC.
class EntryDecoder {
 public:
  EntryDecoder(ArchiveInput& input, const ArchiveEntry& entry, ZipCrypto* crypto, ByteSink* sink,
               DecodeBuffers* buffers, const std::atomic<bool>* stop)
      : input_(input), entry_(entry), crypto_(crypto), sink_(sink), buffers_(buffers),
        stop_(stop), offset_(entry.data_offset), remaining_in_(entry.compressed_size),
        remaining_out_(entry.size) {}

  DecodeResult Run() {
    // The encryption header was already consumed by CheckPassword's copy of the state, so its
    // bytes are stepped over without being decrypted again.
    if (crypto_ != nullptr) {
      if (remaining_in_ < kEncryptionHeaderSize) return Corrupt("encrypted data too short");
      offset_ += kEncryptionHeaderSize;
      remaining_in_ -= kEncryptionHeaderSize;
    }
    DecodeResult result;
    if (entry_.method == kMethodStored) {
      result = CopyStored();
    } else if (entry_.method == kMethodDeflated) {
      result = InflateEntry();
    } else {
      // Only stored and deflated data are decoded; any other method, AES included, ends here.
      return Corrupt("unsupported compression method");
    }
    if (result.status != DecodeStatus::kOk) return result;
    // Finish runs only after a clean decode.
    return Finish();
  }

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // The next `length` bytes of the entry's data, decrypted, into the input buffer.
  bool ReadBlock(size_t length) {
    if (!input_.ReadAt(offset_, buffers_->input.data(), length)) return false;
    if (crypto_ != nullptr) crypto_->Decrypt(buffers_->input.data(), length);
    offset_ += length;
    remaining_in_ -= length;
    return true;
  }
  size_t NextBlockLength() const {
    return static_cast<size_t>(std::min<uint64_t>(remaining_in_, buffers_->input.size()));
  }

  // Decoded bytes: counted, added to the CRC and handed to the sink, less
  // those a first decoding already handed over (`skip_`), whose CRC must
  // then match the one they had (`skip_crc_`).
  DecodeResult Deliver(const uint8_t* data, size_t length) {
    // remaining_out_ counts skipped bytes too, since they are part of the output.
    remaining_out_ -= length;
    if (skip_ > 0) {
      size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, length));
      crc_ = Crc32(crc_, data, skipped);
      skip_ -= skipped;
      data += skipped;
      length -= skipped;
      // The CRC of the bytes already handed over must match once all of them are seen again, or
      // the two inflaters produced different data.
      if (skip_ == 0 && crc_ != skip_crc_) return Corrupt("the decoders disagree on the data");
      if (length == 0) return {};
    }
    crc_ = Crc32(crc_, data, length);
    if (!sink_->Put(data, length, &error_)) return {DecodeStatus::kSinkFailed, error_};
    return {};
  }

  DecodeResult CopyStored() {
    // Stored data must have equal compressed and declared sizes.
    if (remaining_in_ != remaining_out_) {
      return Corrupt("stored data of " + std::to_string(remaining_in_) + " bytes, declared " +
                     std::to_string(remaining_out_));
    }
    while (remaining_in_ > 0) {
      if (Stopped()) return {DecodeStatus::kStopped, "stopped"};
      size_t length = NextBlockLength();
      if (!ReadBlock(length)) return {DecodeStatus::kReadFailed, "cannot read the archive"};
      DecodeResult delivered = Deliver(buffers_->input.data(), length);
      if (delivered.status != DecodeStatus::kOk) return delivered;
    }
    return {};
  }

  // The fast decoder first; on data it finds invalid, zlib from the start.
  DecodeResult InflateEntry() {
    if (buffers_->fast == nullptr) return Inflate(Zlib());
    // The position, counts and crypto state are saved so the data can be read and decrypted again
    // from the start if the fast inflater fails.
    const uint64_t offset = offset_;
    const uint64_t remaining_in = remaining_in_;
    const uint64_t remaining_out = remaining_out_;
    std::optional<ZipCrypto> crypto;
    if (crypto_ != nullptr) crypto = *crypto_;
    DecodeResult result = Inflate(*buffers_->fast);
    // Only kCorrupt triggers the retry; read failures, sink failures and stops are returned as
    // they are.
    if (result.status != DecodeStatus::kCorrupt) return result;
    // Example: the fast inflater delivered 70,000 bytes before failing, so zlib's first 70,000
    // bytes only feed the CRC and are compared, not sent again.
    skip_ = remaining_out - remaining_out_;
    skip_crc_ = crc_;
    crc_ = 0;
    offset_ = offset;
    remaining_in_ = remaining_in;
    remaining_out_ = remaining_out;
    if (crypto) *crypto_ = *crypto;
    result = Inflate(Zlib());
    // zlib ended cleanly before reproducing all the bytes already delivered.
    if (result.status == DecodeStatus::kOk && skip_ > 0)
      return Corrupt("the decoders disagree on the data");
    return result;
  }

  RawInflater& Zlib() {
    if (buffers_->zlib == nullptr) buffers_->zlib = MakeZlibInflater();
    return *buffers_->zlib;
  }

  DecodeResult Inflate(RawInflater& inflater) {
    if (!inflater.Reset()) return Corrupt("cannot start inflating");
    bool ended = false;
    while (!ended) {
      if (Stopped()) return {DecodeStatus::kStopped, "stopped"};
      // New input is read only once the inflater has used all it was given.
      if (inflater.InputLeft() == 0 && remaining_in_ > 0) {
        size_t length = NextBlockLength();
        if (!ReadBlock(length)) return {DecodeStatus::kReadFailed, "cannot read the archive"};
        inflater.Feed(buffers_->input.data(), length);
      }
      // One byte of room past the declared size shows data that is longer.
      size_t room =
          static_cast<size_t>(std::min<uint64_t>(remaining_out_ + 1, buffers_->output.size()));
      const size_t input_before = inflater.InputLeft();
      size_t produced = 0;
      RawInflater::Step step = inflater.Run(buffers_->output.data(), room, &produced);
      if (produced > remaining_out_) return Corrupt("data longer than declared");
      if (produced > 0) {
        DecodeResult delivered = Deliver(buffers_->output.data(), produced);
        if (delivered.status != DecodeStatus::kOk) return delivered;
      }
      if (step == RawInflater::Step::kEnd) {
        ended = true;
      } else if (step == RawInflater::Step::kError) {
        std::string message = inflater.Message();
        return Corrupt("invalid compressed data" +
                       (message.empty() ? std::string() : " (" + message + ")"));
      } else if (produced == 0 && inflater.InputLeft() == input_before) {
        // Nothing more comes of what was given.
        if (remaining_in_ == 0 && input_before == 0) return Corrupt("compressed data cut short");
        if (input_before != 0) return Corrupt("invalid compressed data");
      }
    }
    // Unused input or unread bytes after the stream's end are trailing data.
    if (inflater.InputLeft() != 0 || remaining_in_ != 0)
      return Corrupt("compressed data continues past its end");
    return {};
  }

  // The whole entry arrived: its length and CRC as declared, the sink done.
  DecodeResult Finish() {
    if (remaining_out_ != 0) return Corrupt("data shorter than declared");
    if (crc_ != entry_.crc) {
      char text[64];
      // The error message shows both CRC values in hexadecimal.
      snprintf(text, sizeof text, "CRC error (%08x, expected %08x)", crc_, entry_.crc);
      return Corrupt(text);
    }
    if (!sink_->Finish(&error_)) return {DecodeStatus::kSinkFailed, error_};
    return {};
  }

  ArchiveInput& input_;
  const ArchiveEntry& entry_;
  ZipCrypto* crypto_;
  ByteSink* sink_;
  DecodeBuffers* buffers_;
  const std::atomic<bool>* stop_;
  // The file position of the next compressed byte; it starts at data_offset.
  uint64_t offset_;
  uint64_t remaining_in_;
  uint64_t remaining_out_;
  uint32_t crc_ = 0;
  // How many output bytes the fast inflater already delivered, and skip_crc_ is their CRC; both
  // are used only when zlib reruns the entry.
  uint64_t skip_ = 0;
  uint32_t skip_crc_ = 0;
  // Holds the sink's error text for the result's message.
  std::string error_;
};

}  // namespace

DecodeResult DecodeEntry(ArchiveInput& input, const ArchiveEntry& entry, ZipCrypto* crypto,
                         ByteSink* sink, DecodeBuffers* buffers, const std::atomic<bool>* stop) {
  return EntryDecoder(input, entry, crypto, sink, buffers, stop).Run();
}

}  // namespace qd::ziplib
