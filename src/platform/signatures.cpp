#include "platform/signatures.h"

namespace qd {
namespace {

constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;
constexpr size_t kValueSize = 32;

// Reads one DER INTEGER at `at` into `out` (32 bytes, big-endian, left
// padded); advances `at`. False when it is not a minimal positive non-zero
// integer that fits.
bool ReadInteger(std::string_view der, size_t& at, uint8_t* out) {
  if (at + 2 > der.size() || static_cast<uint8_t>(der[at]) != kDerInteger) return false;
  size_t length = static_cast<uint8_t>(der[at + 1]);
  at += 2;
  // Integers of this size always use the short length form.
  if (length == 0 || length > kValueSize + 1 || at + length > der.size()) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(der[at + i]); };
  if (byte(0) & 0x80) return false;  // negative
  size_t skip = 0;
  if (byte(0) == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (length == 1 || (byte(1) & 0x80) == 0) return false;
    skip = 1;
  }
  size_t digits = length - skip;
  if (digits > kValueSize) return false;
  for (size_t i = 0; i < kValueSize - digits; ++i) out[i] = 0;
  bool zero = true;
  for (size_t i = 0; i < digits; ++i) {
    out[kValueSize - digits + i] = byte(skip + i);
    zero = zero && byte(skip + i) == 0;
  }
  at += length;
  return !zero;
}

}  // namespace

const char* Describe(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::kValid:
      return "firma valida";
    case SignatureVerdict::kMismatch:
      return "firma non corrispondente al pacchetto";
    case SignatureVerdict::kMalformedSignature:
      return "firma illeggibile";
    case SignatureVerdict::kUnreadableKey:
      return "chiave pubblica illeggibile";
  }
  return "esito sconosciuto";
}

std::optional<std::array<uint8_t, 64>> P256SignatureValues(std::string_view der) {
  if (der.size() < 2 || der.size() > kMaxP256DerSignature) return std::nullopt;
  if (static_cast<uint8_t>(der[0]) != kDerSequence) return std::nullopt;
  if (static_cast<uint8_t>(der[1]) != der.size() - 2) return std::nullopt;
  std::array<uint8_t, 64> values{};
  size_t at = 2;
  if (!ReadInteger(der, at, values.data())) return std::nullopt;
  if (!ReadInteger(der, at, values.data() + kValueSize)) return std::nullopt;
  if (at != der.size()) return std::nullopt;
  return values;
}

std::string HexDigest(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace qd
