// Package signatures: the strict reading of a DER signature shared by both
// platforms, and the libcrypto verifier against keys and signatures made by
// the openssl command line, as a vendor makes them.
#include "platform/signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_signatures.h"
#include "support_lib/signing.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// A DER INTEGER of `length` bytes: `first`, then 0x11s.
std::string Integer(size_t length, int first) {
  std::string value = Bytes({0x02, static_cast<int>(length), first});
  value.append(length - 1, '\x11');
  return value;
}

std::string Sequence(const std::string& content) {
  return Bytes({0x30, static_cast<int>(content.size())}) + content;
}

TEST(P256SignatureValuesTest, AcceptsOnlyStrictDer) {
  const std::string r = Integer(32, 0x7F);
  const std::string s = Integer(33, 0x00).replace(3, 1, "\x80");  // a sign byte, then 0x80...
  struct Case {
    const char* name;
    std::string der;
    bool accepted;
  } cases[] = {
      {"32-byte r, 33-byte s with its sign byte", Sequence(r + s), true},
      {"short integers, padded on the left", Sequence(Integer(1, 0x05) + Integer(20, 0x22)), true},
      {"empty", "", false},
      {"only the sequence header", Bytes({0x30, 0x00}), false},
      {"not a sequence", Bytes({0x31}) + Sequence(r + s).substr(1), false},
      {"length longer than the bytes", Bytes({0x30, 0x46}) + r + s, false},
      {"a byte after the sequence", Sequence(r + s) + std::string(1, '\0'), false},
      {"long-form length", Bytes({0x30, 0x81, static_cast<int>((r + s).size())}) + r + s, false},
      {"one integer", Sequence(r), false},
      {"three integers", Sequence(r + s + Integer(1, 0x01)), false},
      {"negative r", Sequence(Integer(32, 0x80) + s), false},
      {"needless leading zero", Sequence(Integer(32, 0x00) + s), false},
      {"zero r", Sequence(Bytes({0x02, 0x01, 0x00}) + s), false},
      {"zero-length integer", Sequence(Bytes({0x02, 0x00}) + s), false},
      {"integer wider than 256 bits", Sequence(Integer(33, 0x01) + s), false},
      {"34-byte integer", Sequence(Integer(34, 0x00) + s), false},
      {"an OCTET STRING for r", Sequence(Bytes({0x04, 0x01, 0x05}) + s), false},
      {"garbage", std::string("<html>404</html>"), false},
      {"oversized", std::string(10 << 20, '\x30'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = P256SignatureValues(c.der);
    EXPECT_EQ(values.has_value(), c.accepted);
  }
  auto values = P256SignatureValues(Sequence(Integer(1, 0x05) + s));
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[31], 0x05);
  EXPECT_EQ((*values)[30], 0x00);
  EXPECT_EQ((*values)[32], 0x80);
  EXPECT_EQ((*values)[63], 0x11);
}

// Keys, packages and signatures in a temporary C: drive, made with openssl.
class PosixSignaturesTest : public ::testing::Test {
 protected:
  PosixSignaturesTest()
      : table_(DriveTable::Parse("C=" + dir_.Path())), files_(table_), signatures_(files_) {}

  void Openssl(const std::string& arguments) { testing::Openssl(dir_.Path(), arguments); }
  std::string MakeKey(const std::string& name, const std::string& curve = "prime256v1") {
    return testing::MakeSigningKey(dir_.Path(), name, curve);
  }
  std::string Sign(const std::string& key, const std::string& file) {
    return testing::SignFile(dir_.Path(), key, file);
  }
  SignatureVerdict Verify(const std::string& key, const std::string& file,
                          const std::string& signature) {
    return signatures_.Verify(key, "C:\\" + file, signature);
  }

  TempDir dir_;
  DriveTable table_;
  PosixFiles files_;
  PosixSignatures signatures_;
};

// Bigger than one read piece, so that every piece counts.
std::string PackageBytes() {
  std::string bytes(size_t{600} << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

TEST_F(PosixSignaturesTest, OnlyTheUnchangedFileWithItsOwnSignatureVerifies) {
  const std::string key = MakeKey("vendor");
  const std::string package = PackageBytes();
  WriteFile(dir_.Sub("VUVidedi.zip"), package);
  const std::string signature = Sign("vendor", "VUVidedi.zip");
  EXPECT_EQ(Verify(key, "VUVidedi.zip", signature), SignatureVerdict::kValid);
  EXPECT_EQ(Verify(key, "vuvidedi.ZIP", signature), SignatureVerdict::kValid)
      << "the tool's paths match names without regard to case";

  WriteFile(dir_.Sub("altro.zip"), "un altro pacchetto");
  const std::string other_package = Sign("vendor", "altro.zip");
  MakeKey("intruso");
  const std::string other_key = Sign("intruso", "VUVidedi.zip");

  struct Case {
    const char* name;
    std::string content;
    std::string signature;
  } cases[] = {
      {"first byte flipped", std::string(package).replace(0, 1, 1, package[0] ^ 1), signature},
      {"byte in the second piece flipped",
       std::string(package).replace(300000, 1, 1, package[300000] ^ 0x40), signature},
      {"last byte flipped",
       std::string(package).replace(package.size() - 1, 1, 1, package.back() ^ 0x80), signature},
      {"a byte appended", package + "x", signature},
      {"cut short by one byte", package.substr(0, package.size() - 1), signature},
      {"cut at a piece boundary", package.substr(0, size_t{256} << 10), signature},
      {"empty", "", signature},
      {"signature of another package", package, other_package},
      {"signature by another key", package, other_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.Sub("VUVidedi.zip"), c.content);
    EXPECT_EQ(Verify(key, "VUVidedi.zip", c.signature), SignatureVerdict::kMismatch);
  }
}

TEST_F(PosixSignaturesTest, ReadsTheKeyThenTheSignatureThenTheFile) {
  const std::string key = MakeKey("vendor");
  WriteFile(dir_.Sub("VUVidedi.zip"), "pacchetto");
  const std::string signature = Sign("vendor", "VUVidedi.zip");
  const std::string p384 = MakeKey("p384", "secp384r1");
  Openssl("genpkey -algorithm ed25519 -out ed.pem");
  Openssl("pkey -in ed.pem -pubout -out ed.pub");
  std::string body = key.substr(key.find('\n') + 1);

  struct Case {
    const char* name;
    std::string key;
    std::string file;
    std::string signature;
    SignatureVerdict verdict;
  } cases[] = {
      {"no key", "", "VUVidedi.zip", signature, SignatureVerdict::kUnreadableKey},
      {"key without its PEM header", body, "VUVidedi.zip", signature,
       SignatureVerdict::kUnreadableKey},
      {"key with a changed byte", std::string(key).replace(40, 1, key[40] == 'A' ? "B" : "A"),
       "VUVidedi.zip", signature, SignatureVerdict::kUnreadableKey},
      {"private key in place of the public one", ReadFile(dir_.Sub("vendor.pem")), "VUVidedi.zip",
       signature, SignatureVerdict::kUnreadableKey},
      {"P-384 key", p384, "VUVidedi.zip", signature, SignatureVerdict::kUnreadableKey},
      {"Ed25519 key", ReadFile(dir_.Sub("ed.pub")), "VUVidedi.zip", signature,
       SignatureVerdict::kUnreadableKey},
      {"unreadable key before a missing file", "x", "manca.zip", "", SignatureVerdict::kUnreadableKey},
      {"empty signature", key, "VUVidedi.zip", "", SignatureVerdict::kMalformedSignature},
      {"HTML page", key, "VUVidedi.zip", "<html><body>404 Not Found</body></html>\n",
       SignatureVerdict::kMalformedSignature},
      {"10 MB signature", key, "VUVidedi.zip", signature + std::string(10 << 20, 'x'),
       SignatureVerdict::kMalformedSignature},
      {"signature with a byte after it", key, "VUVidedi.zip", signature + '\0',
       SignatureVerdict::kMalformedSignature},
      {"signature cut short", key, "VUVidedi.zip", signature.substr(0, signature.size() - 1),
       SignatureVerdict::kMalformedSignature},
      {"bad signature before a missing file", key, "manca.zip", "x",
       SignatureVerdict::kMalformedSignature},
      {"missing file", key, "manca.zip", signature, SignatureVerdict::kUnreadableFile},
      {"a folder", key, "cartella", signature, SignatureVerdict::kUnreadableFile},
      {"all good", key, "VUVidedi.zip", signature, SignatureVerdict::kValid},
  };
  testing::MakeDirs(dir_.Sub("cartella"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.key, c.file, c.signature), c.verdict) << Describe(c.verdict);
  }
  EXPECT_EQ(signatures_.Verify(key, "Q:\\VUVidedi.zip", signature),
            SignatureVerdict::kUnreadableFile);
}

}  // namespace
}  // namespace qd
