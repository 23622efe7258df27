// Detached signatures of downloaded files: ECDSA over the NIST P-256 curve
// with SHA-256. The signature is DER-encoded (an ECDSA-Sig-Value, the form
// `openssl dgst -sha256 -sign` writes); the public key is a PEM
// SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

enum class SignatureVerdict {
  kValid,               // the key signed exactly these bytes
  kMismatch,            // well-formed, but not a signature of this file by this key
  kMalformedSignature,  // empty, garbage, too long, or not strict DER
  kUnreadableKey,       // not a PEM P-256 public key
  kUnreadableFile,      // the file cannot be opened or read to its end
};

// A short Italian phrase for the log ("firma non valida", ...).
const char* Describe(SignatureVerdict verdict);

class Signatures {
 public:
  virtual ~Signatures() = default;
  // Checks `signature` over the content of the file at `path` (Windows form)
  // against `public_key_pem`. The key is read first, then the signature,
  // then the file, which is hashed in pieces: memory stays bounded whatever
  // its size. Never throws for what the key, the signature or the file hold.
  virtual SignatureVerdict Verify(const std::string& public_key_pem, const std::string& path,
                                  const std::string& signature) = 0;
};

// The longest DER ECDSA-Sig-Value for a 256-bit curve: a sequence of two
// 33-byte integers.
inline constexpr size_t kMaxP256DerSignature = 72;

// r || s, each 32 bytes big-endian, from a strict-DER ECDSA-Sig-Value:
// minimal lengths, positive minimal integers of at most 256 bits, neither
// zero, nothing after the sequence. Nothing for anything else.
std::optional<std::array<uint8_t, 64>> P256SignatureValues(std::string_view der);

}  // namespace qd
