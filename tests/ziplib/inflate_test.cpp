// Deflated entries decoded by the fast inflate with zlib behind it: the
// same verdicts as zlib alone on damaged streams, and an entry the fast
// decoder gives up on part-way still reaches the sink whole, each byte once.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_inflate.h"

namespace qd::ziplib {
namespace {

// Compressible text with some noise, over several output buffers' worth.
std::string SampleData(size_t size) {
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    data += "riga " + std::to_string(random() % 5000) + " aggiornamento cartella\n";
    if (random() % 16 == 0)
      for (int i = 0; i < 64; ++i) data += static_cast<char>(random());
  }
  data.resize(size);
  return data;
}

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class StringSink : public ByteSink {
 public:
  bool Put(const uint8_t* data, size_t length, std::string*) override {
    bytes.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  std::string bytes;
};

ArchiveEntry DeflatedEntry(const std::string& data, const std::string& compressed) {
  ArchiveEntry entry;
  entry.method = kMethodDeflated;
  entry.size = data.size();
  entry.compressed_size = compressed.size();
  entry.crc = Crc32(0, data.data(), data.size());
  return entry;
}

struct Decoded {
  DecodeResult result;
  std::string bytes;
};

Decoded Decode(const std::string& stored, const ArchiveEntry& entry, DecodeBuffers* buffers,
               ZipCrypto* crypto = nullptr) {
  MemoryInput input(stored.data(), stored.size());
  StringSink sink;
  Decoded decoded;
  decoded.result = DecodeEntry(input, entry, crypto, &sink, buffers);
  decoded.bytes = std::move(sink.bytes);
  return decoded;
}

TEST(Inflate, CrcMatchesZlibsPieceByPiece) {
  const std::string data = SampleData(300000);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const uint32_t whole = static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(data.size())));
  EXPECT_EQ(Crc32(0, bytes, data.size()), whole);
  EXPECT_EQ(Crc32(Crc32(0, bytes, 1001), bytes + 1001, data.size() - 1001), whole);
  EXPECT_EQ(Crc32(0, bytes, 0), 0u);
  // Nothing added leaves the CRC as it was, even with no bytes at all (an
  // empty buffer's address may be null).
  EXPECT_EQ(Crc32(whole, nullptr, 0), whole);
}

// Each damaged stream gets the verdict zlib alone gives it, to the message.
TEST(Inflate, DamagedStreamsGetZlibsVerdict) {
  const std::string data = SampleData(3 << 20);
  const std::string good = RawDeflate(data);
  struct Case {
    const char* name;
    std::string stream;
    std::optional<uint64_t> declared_size;  // the entry's size when not the data's
    const char* expected;                   // the message, empty when the entry is fine
  };
  auto flipped = [&good](size_t at) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    return damaged;
  };
  const std::vector<Case> cases = {
      {"whole", good, std::nullopt, ""},
      {"one byte past the end", good + "X", std::nullopt, "compressed data continues past its end"},
      {"seven bytes past the end", good + "1234567", std::nullopt,
       "compressed data continues past its end"},
      {"twenty bytes past the end", good + std::string(20, '\xAB'), std::nullopt,
       "compressed data continues past its end"},
      {"last byte missing", good.substr(0, good.size() - 1), std::nullopt, nullptr},
      {"cut in half", good.substr(0, good.size() / 2), std::nullopt, "compressed data cut short"},
      {"damaged at the start", flipped(3), std::nullopt, nullptr},
      {"damaged in the middle", flipped(good.size() / 2), std::nullopt, nullptr},
      {"damaged near the end", flipped(good.size() - 40), std::nullopt, nullptr},
      {"declared one byte short", good, data.size() - 1, "data longer than declared"},
      {"declared one byte long", good, data.size() + 1, "data shorter than declared"},
      {"not deflate at all", std::string(4096, '\xFF'), std::nullopt, nullptr},
  };
  DecodeBuffers fast;
  DecodeBuffers zlib_only(false);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ArchiveEntry entry = DeflatedEntry(data, test.stream);
    if (test.declared_size) entry.size = *test.declared_size;
    const Decoded with_fast = Decode(test.stream, entry, &fast);
    const Decoded with_zlib = Decode(test.stream, entry, &zlib_only);
    EXPECT_EQ(with_fast.result.status, with_zlib.result.status);
    EXPECT_EQ(with_fast.result.message, with_zlib.result.message);
    if (test.expected != nullptr && *test.expected == '\0') {
      EXPECT_EQ(with_fast.result.status, DecodeStatus::kOk) << with_fast.result.message;
      EXPECT_TRUE(with_fast.bytes == data);
    } else {
      EXPECT_EQ(with_fast.result.status, DecodeStatus::kCorrupt);
      if (test.expected != nullptr) {
        EXPECT_EQ(with_fast.result.message, test.expected);
      }
    }
  }
}

// Stands in for the fast decoder: zlib's, giving up after `fail_after`
// bytes of output, optionally with one of them changed.
class GivingUpInflater : public RawInflater {
 public:
  GivingUpInflater(size_t fail_after, bool alter)
      : inner_(MakeZlibInflater()), fail_after_(fail_after), alter_(alter) {}
  bool Reset() override {
    given_ = 0;
    return inner_->Reset();
  }
  void Feed(const uint8_t* data, size_t length) override { inner_->Feed(data, length); }
  size_t InputLeft() const override { return inner_->InputLeft(); }
  Step Run(uint8_t* out, size_t room, size_t* produced) override {
    if (given_ >= fail_after_) {
      *produced = 0;
      return Step::kError;
    }
    Step step = inner_->Run(out, std::min(room, fail_after_ - given_), produced);
    if (alter_ && *produced > 0) out[0] ^= 1;
    given_ += *produced;
    return step;
  }
  std::string Message() const override { return "given up"; }

 private:
  std::unique_ptr<RawInflater> inner_;
  size_t fail_after_;
  bool alter_;
  size_t given_ = 0;
};

// What the fast decoder handed over before giving up is not handed over
// again: zlib decodes the entry anew and the sink receives only the rest,
// the CRC covering it all. Encrypted entries are decrypted anew too.
TEST(Inflate, ZlibTakesOverWhereTheFastDecoderGivesUp) {
  const std::string data = SampleData((2 << 20) + 12345);
  const std::string compressed = RawDeflate(data);
  // Traditional encryption of the compressed bytes, with the header's
  // twelve bytes in front (its check byte is not looked at here).
  const std::string password = "segreto";
  std::string encrypted(kEncryptionHeaderSize, '\x11');
  encrypted += compressed;
  {
    ZipCrypto state(password);
    for (char& c : encrypted) {
      ZipCrypto peek = state;
      const uint8_t key = peek.Decrypt(0);  // the key stream's next byte
      const uint8_t cipher = static_cast<uint8_t>(c) ^ key;
      state.Decrypt(cipher);
      c = static_cast<char>(cipher);
    }
  }
  for (bool encrypt : {false, true}) {
    for (size_t fail_after : {size_t{0}, size_t{1}, size_t{1} << 20, data.size() - 1}) {
      SCOPED_TRACE(std::string(encrypt ? "encrypted, " : "") + "gives up after " +
                   std::to_string(fail_after));
      DecodeBuffers buffers;
      buffers.fast = std::make_unique<GivingUpInflater>(fail_after, false);
      ArchiveEntry entry = DeflatedEntry(data, encrypt ? encrypted : compressed);
      std::optional<ZipCrypto> crypto;
      if (encrypt) {
        entry.flags |= kFlagEncrypted;
        crypto.emplace(password);  // the state after the header, as a request has it
        std::string header = encrypted.substr(0, kEncryptionHeaderSize);
        crypto->Decrypt(reinterpret_cast<uint8_t*>(header.data()), header.size());
      }
      const Decoded decoded = Decode(encrypt ? encrypted : compressed, entry, &buffers,
                                     crypto ? &*crypto : nullptr);
      EXPECT_EQ(decoded.result.status, DecodeStatus::kOk) << decoded.result.message;
      EXPECT_EQ(decoded.bytes.size(), data.size());
      EXPECT_TRUE(decoded.bytes == data);
    }
  }
}

TEST(Inflate, DecodersThatDisagreeFailTheEntry) {
  const std::string data = SampleData(200000);
  const std::string compressed = RawDeflate(data);
  DecodeBuffers buffers;
  buffers.fast = std::make_unique<GivingUpInflater>(5000, true);
  const Decoded decoded = Decode(compressed, DeflatedEntry(data, compressed), &buffers);
  EXPECT_EQ(decoded.result.status, DecodeStatus::kCorrupt);
  EXPECT_EQ(decoded.result.message, "the decoders disagree on the data");
}

}  // namespace
}  // namespace qd::ziplib
