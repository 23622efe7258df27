// Detached signatures of downloaded files: ECDSA over the NIST P-256 curve
// with SHA-256. The signature is DER-encoded (an ECDSA-Sig-Value, the form
// `openssl dgst -sha256 -sign` writes); the public key is a PEM
// SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

enum class SignatureVerdict {
  kValid,               // the key signed exactly these bytes
  kMismatch,            // well-formed, but not a signature of these bytes by this key
  kMalformedSignature,  // empty, garbage, too long, or not strict DER
  kUnreadableKey,       // not a PEM P-256 public key
};

// A short Italian phrase for the log ("firma non corrispondente al pacchetto", ...).
const char* Describe(SignatureVerdict verdict);

// One check, fed the signed bytes in order as they arrive (a file as it
// is downloaded): memory stays bounded whatever their size.
class SignatureCheck {
 public:
  virtual ~SignatureCheck() = default;
  virtual void Update(const char* data, size_t size) = 0;
  // kValid, kMismatch or kMalformedSignature for the bytes given so far.
  // Called once, last. Never throws for what `signature` holds.
  virtual SignatureVerdict Finish(const std::string& signature) = 0;
};

// A SHA-256 digest, fed in order; memory stays bounded whatever the size.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void Update(const char* data, size_t size) = 0;
  // The digest of the bytes given, as 64 small hexadecimal digits. Called
  // once, last. Throws RunError when the system fails to hash.
  virtual std::string Finish() = 0;
};

class Signatures {
 public:
  virtual ~Signatures() = default;
  // A check against `public_key_pem`; nothing when that is not a PEM P-256
  // public key.
  virtual std::unique_ptr<SignatureCheck> Begin(const std::string& public_key_pem) = 0;
  // A new digest. Throws RunError when the system has no SHA-256.
  virtual std::unique_ptr<Sha256> Digest() = 0;
};

// 32 bytes as 64 small hexadecimal digits.
std::string HexDigest(const unsigned char* bytes, size_t size);

// The longest DER ECDSA-Sig-Value for a 256-bit curve: a sequence of two
// 33-byte integers.
inline constexpr size_t kMaxP256DerSignature = 72;

// r || s, each 32 bytes big-endian, from a strict-DER ECDSA-Sig-Value:
// minimal lengths, positive minimal integers of at most 256 bits, neither
// zero, nothing after the sequence. Nothing for anything else.
std::optional<std::array<uint8_t, 64>> P256SignatureValues(std::string_view der);

}  // namespace qd
