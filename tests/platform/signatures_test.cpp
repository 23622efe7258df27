// Package signatures: the strict reading of a DER signature shared by both
// platforms, and the libcrypto verifier against keys and signatures made by
// the openssl command line, as a vendor makes them.
#include "platform/signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/posix/posix_signatures.h"
#include "support_lib/signing.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each value is narrowed to one char, so 0x80 and above become bytes of that value.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// A DER INTEGER of `length` bytes: `first`, then 0x11s.
std::string Integer(size_t length, int first) {
  // The length fits in one short-form byte, which is valid DER only below 0x80. Here lengths reach
  // at most 34.
  std::string value = Bytes({0x02, static_cast<int>(length), first});
  value.append(length - 1, '\x11');
  return value;
}

std::string Sequence(const std::string& content) {
  // One short-form length byte: r and s of the first case are 34 + 35 = 69 bytes, giving 30 45.
  return Bytes({0x30, static_cast<int>(content.size())}) + content;
}

TEST(P256SignatureValuesTest, AcceptsOnlyStrictDer) {
  // P256SignatureValues returns r and s as 64 bytes, each right-aligned in 32, or nothing. "Length
  // longer than the bytes" claims 0x46 = 70, one more than the 69 that follow.
  const std::string r = Integer(32, 0x7F);
  // The result is 02 21 00 80 followed by 31 bytes of 0x11. The zero is needed because a first
  // byte of 0x80 alone would mark the integer negative.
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
  // "Oversized" is 10 << 20 bytes, 10 MiB of 0x30.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = P256SignatureValues(c.der);
    EXPECT_EQ(values.has_value(), c.accepted);
  }
  auto values = P256SignatureValues(Sequence(Integer(1, 0x05) + s));
  ASSERT_TRUE(values);
  // The one-byte r is padded on the left: byte 31 holds 0x05 and byte 30 holds zero.
  EXPECT_EQ((*values)[31], 0x05);
  EXPECT_EQ((*values)[30], 0x00);
  // s drops its sign byte, so its 32 bytes start at 0x80 and end with 0x11.
  EXPECT_EQ((*values)[32], 0x80);
  EXPECT_EQ((*values)[63], 0x11);
}

// Keys and signatures made with openssl in a temporary folder; the signed
// bytes fed to the check in pieces, as a download hands them over.
class PosixSignaturesTest : public ::testing::Test {
 protected:
  void Openssl(const std::string& arguments) { testing::Openssl(dir_.Path(), arguments); }
  std::string MakeKey(const std::string& name, const std::string& curve = "prime256v1") {
    return testing::MakeSigningKey(dir_.Path(), name, curve);
  }
  // The signature of `content` by the key `key`.
  std::string Sign(const std::string& key, const std::string& content) {
    // The content goes into the file "signed" in the temporary folder, replaced on each call, and
    // that file is signed.
    WriteFile(dir_.Sub("signed"), content);
    return testing::SignFile(dir_.Path(), key, "signed");
  }
  SignatureVerdict Verify(const std::string& key, const std::string& content,
                          const std::string& signature, size_t piece = 65536) {
    // A key that Begin rejects gives kUnreadableKey before any bytes or the signature are looked
    // at.
    std::unique_ptr<SignatureCheck> check = signatures_.Begin(key);
    if (!check) return SignatureVerdict::kUnreadableKey;
    // Worked count: 614400 bytes in pieces of 65536 are nine full Update calls and a last one of
    // 24576. Empty content skips the loop and goes straight to Finish.
    for (size_t at = 0; at < content.size(); at += piece)
      check->Update(content.data() + at, std::min(piece, content.size() - at));
    return check->Finish(signature);
  }

  TempDir dir_;
  PosixSignatures signatures_;
};

std::string PackageBytes() {
  // 600 << 10 is 614400 bytes. Each byte is the low eight bits of (i * 7919) >> 5, so the content
  // spans ten pieces.
  std::string bytes(size_t{600} << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

TEST_F(PosixSignaturesTest, OnlyTheUnchangedBytesWithTheirOwnSignatureVerify) {
  const std::string key = MakeKey("vendor");
  const std::string package = PackageBytes();
  const std::string signature = Sign("vendor", package);
  EXPECT_EQ(Verify(key, package, signature), SignatureVerdict::kValid);
  EXPECT_EQ(Verify(key, package, signature, 1), SignatureVerdict::kValid) << "byte by byte";
  // One piece for the whole content; with piece 1, Update ran once per byte.
  EXPECT_EQ(Verify(key, package, signature, package.size()), SignatureVerdict::kValid);
  EXPECT_EQ(Verify(key, "", Sign("vendor", "")), SignatureVerdict::kValid) << "nothing signed";

  const std::string other_package = Sign("vendor", "un altro pacchetto");
  // Only the key files are needed here, so the returned public key is not kept.
  MakeKey("intruso");
  // The same package signed by the other key, checked below against the vendor's key.
  const std::string other_key = Sign("intruso", package);
  struct Case {
    const char* name;
    std::string content;
    std::string signature;
  } cases[] = {
      {"first byte flipped", std::string(package).replace(0, 1, 1, package[0] ^ 1), signature},
      {"a byte in the middle flipped",
       std::string(package).replace(300000, 1, 1, package[300000] ^ 0x40), signature},
      {"last byte flipped",
       std::string(package).replace(package.size() - 1, 1, 1, package.back() ^ 0x80), signature},
      {"a byte appended", package + "x", signature},
      {"cut short by one byte", package.substr(0, package.size() - 1), signature},
      {"cut at a piece boundary", package.substr(0, 65536), signature},
      {"nothing", "", signature},
      {"signature of another package", package, other_package},
      {"signature by another key", package, other_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "Cut at a piece boundary" ends exactly where the first Update call ends.
    EXPECT_EQ(Verify(key, c.content, c.signature), SignatureVerdict::kMismatch);
  }
}

TEST_F(PosixSignaturesTest, KeysAndSignaturesThatCannotBeRead) {
  const std::string key = MakeKey("vendor");
  const std::string signature = Sign("vendor", "pacchetto");
  const std::string p384 = MakeKey("p384", "secp384r1");
  Openssl("genpkey -algorithm ed25519 -out ed.pem");
  Openssl("pkey -in ed.pem -pubout -out ed.pub");
  // Everything after the first line, which drops the PEM header line.
  const std::string body = key.substr(key.find('\n') + 1);

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    SignatureVerdict verdict;
  } cases[] = {
      {"no key", "", signature, SignatureVerdict::kUnreadableKey},
      {"key without its PEM header", body, signature, SignatureVerdict::kUnreadableKey},
      {"key with a changed byte", std::string(key).replace(40, 1, key[40] == 'A' ? "B" : "A"),
       signature, SignatureVerdict::kUnreadableKey},
      {"private key in place of the public one", ReadFile(dir_.Sub("vendor.pem")), signature,
       SignatureVerdict::kUnreadableKey},
      {"P-384 key", p384, signature, SignatureVerdict::kUnreadableKey},
      {"Ed25519 key", ReadFile(dir_.Sub("ed.pub")), signature, SignatureVerdict::kUnreadableKey},
      {"empty signature", key, "", SignatureVerdict::kMalformedSignature},
      {"HTML page", key, "<html><body>404 Not Found</body></html>\n",
       SignatureVerdict::kMalformedSignature},
      {"10 MB signature", key, signature + std::string(10 << 20, 'x'),
       SignatureVerdict::kMalformedSignature},
      {"signature with a byte after it", key, signature + '\0',
       SignatureVerdict::kMalformedSignature},
      {"signature cut short", key, signature.substr(0, signature.size() - 1),
       SignatureVerdict::kMalformedSignature},
      {"all good", key, signature, SignatureVerdict::kValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On failure, Describe prints the verdict that came back.
    EXPECT_EQ(Verify(c.key, "pacchetto", c.signature), c.verdict) << Describe(c.verdict);
  }
}

}  // namespace
}  // namespace qd
