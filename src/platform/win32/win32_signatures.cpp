/*
 * Checks ECDSA P-256 signatures over SHA-256, and computes plain SHA-256 digests, with the
 * system's CNG and crypt32 calls. Begin turns a PEM public key into a CNG key blob through
 * P256KeyBlob, imports the key and starts a hash. The caller then feeds the data through Update
 * and ends with Finish, which completes the digest and verifies the signature against it. A digest
 * from Digest throws RunError on any system failure, whereas the signature check only records a
 * hashing failure and reports it as a mismatch. Algorithm owns the provider handles that both
 * classes open and close.
 */
#include "platform/win32/win32_signatures.h"

#include "platform/run_error.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qd {
namespace {

constexpr size_t kCoordinate = 32;
// The DER encoding of the named curve's object identifier 1.2.840.10045.3.1.7
// (P-256), as it stands in the key's algorithm parameters.
constexpr unsigned char kP256CurveOid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// NTSTATUS values below zero are errors, so zero and the positive informational codes count as
// success.
bool Succeeded(NTSTATUS status) { return status >= 0; }

class Algorithm {
 public:
  // On failure the handle is set back to null, and every user checks get() before relying on it.
  explicit Algorithm(const wchar_t* name) {
    if (!Succeeded(BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0))) handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// BCRYPT_ECCKEY_BLOB followed by X and Y, from a PEM SubjectPublicKeyInfo
// holding an uncompressed P-256 point; nothing for anything else.
std::optional<std::vector<unsigned char>> P256KeyBlob(const std::string& pem) {
  // Two passes over the same PEM: the first, with a null buffer, only reports the decoded size,
  // and the second fills a buffer of that size. CRYPT_STRING_BASE64HEADER requires the BEGIN and
  // END lines around the base64 text.
  DWORD der_size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, nullptr, &der_size,
                                           nullptr, nullptr))
    return std::nullopt;
  std::vector<unsigned char> der(der_size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr, nullptr))
    return std::nullopt;

  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD info_size = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the call allocate the structure, so every path that gets past
  // this point must reach the LocalFree below.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), der_size,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_size))
    return std::nullopt;
  std::optional<std::vector<unsigned char>> blob;
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = info->Algorithm;
  const CRYPT_BIT_BLOB& point = info->PublicKey;
  // The key must name the EC public key algorithm and carry exactly the P-256 curve parameters;
  // any other curve leaves blob empty.
  bool p256 = algorithm.pszObjId && std::strcmp(algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) == 0 &&
              algorithm.Parameters.cbData == sizeof kP256CurveOid &&
              std::memcmp(algorithm.Parameters.pbData, kP256CurveOid, sizeof kP256CurveOid) == 0;
  // 0x04, then X and Y: the uncompressed form.
  if (p256 && point.cUnusedBits == 0 && point.cbData == 1 + 2 * kCoordinate &&
      point.pbData[0] == 0x04) {
    // The header is the magic number followed by the 32-byte coordinate length, so the blob holds
    // 8 + 64 = 72 bytes. The leading 0x04 of the 65-byte point is dropped.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinate};
    blob.emplace(sizeof header + 2 * kCoordinate);
    std::memcpy(blob->data(), &header, sizeof header);
    std::memcpy(blob->data() + sizeof header, point.pbData + 1, 2 * kCoordinate);
  }
  LocalFree(info);
  return blob;
}

class Win32SignatureCheck final : public SignatureCheck {
 public:
  Win32SignatureCheck() = default;
  ~Win32SignatureCheck() override {
    if (hash_) BCryptDestroyHash(hash_);
    if (key_) BCryptDestroyKey(key_);
  }
  Win32SignatureCheck(const Win32SignatureCheck&) = delete;
  Win32SignatureCheck& operator=(const Win32SignatureCheck&) = delete;

  // Imports the key (a BCRYPT_ECCKEY_BLOB) and starts the hash; false when
  // the system refuses either (for example a point off the curve).
  bool Open(std::vector<unsigned char>& blob) {
    // The key is imported before the hash is created. If the hash then fails, key_ is still freed
    // by the destructor when Begin drops the object.
    return ecdsa_.get() && sha256_.get() &&
           Succeeded(BCryptImportKeyPair(ecdsa_.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key_,
                                         blob.data(), static_cast<ULONG>(blob.size()), 0)) &&
           Succeeded(BCryptCreateHash(sha256_.get(), &hash_, nullptr, 0, nullptr, 0, 0));
  }

  // failed_ is sticky: once one piece fails, the remaining data is skipped and Finish reports a
  // mismatch. Pieces are at most 2^30 bytes, so 3 GiB of input takes three calls.
  void Update(const char* data, size_t size) override {
    // BCryptHashData takes a 32-bit length.
    while (size > 0 && !failed_) {
      ULONG piece = static_cast<ULONG>(size < 0x40000000u ? size : 0x40000000u);
      auto bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
      if (!Succeeded(BCryptHashData(hash_, bytes, piece, 0))) failed_ = true;
      data += piece;
      size -= piece;
    }
  }

  SignatureVerdict Finish(const std::string& signature) override {
    // The signature is parsed before the hash is looked at, so a malformed signature is reported
    // as such even when hashing failed.
    std::optional<std::array<uint8_t, 64>> values = P256SignatureValues(signature);
    if (!values) return SignatureVerdict::kMalformedSignature;
    unsigned char digest[32];
    if (failed_ || !Succeeded(BCryptFinishHash(hash_, digest, sizeof digest, 0)))
      return SignatureVerdict::kMismatch;
    NTSTATUS status = BCryptVerifySignature(key_, nullptr, digest, sizeof digest, values->data(),
                                            static_cast<ULONG>(values->size()), 0);
    // Any refusal by the system, not only a wrong signature, yields kMismatch.
    return Succeeded(status) ? SignatureVerdict::kValid : SignatureVerdict::kMismatch;
  }

 private:
  Algorithm ecdsa_{BCRYPT_ECDSA_P256_ALGORITHM};
  Algorithm sha256_{BCRYPT_SHA256_ALGORITHM};
  BCRYPT_KEY_HANDLE key_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool failed_ = false;
};

class Win32Sha256 final : public Sha256 {
 public:
  // A missing provider or a refused hash throws at once, so Update and Finish can assume hash_ is
  // valid.
  Win32Sha256() {
    if (!sha256_.get() || !Succeeded(BCryptCreateHash(sha256_.get(), &hash_, nullptr, 0, nullptr, 0, 0)))
      Fail();
  }
  ~Win32Sha256() override {
    if (hash_) BCryptDestroyHash(hash_);
  }
  Win32Sha256(const Win32Sha256&) = delete;
  Win32Sha256& operator=(const Win32Sha256&) = delete;

  void Update(const char* data, size_t size) override {
    // BCryptHashData takes a 32-bit length.
    while (size > 0) {
      ULONG piece = static_cast<ULONG>(size < 0x40000000u ? size : 0x40000000u);
      auto bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
      if (!Succeeded(BCryptHashData(hash_, bytes, piece, 0))) Fail();
      data += piece;
      size -= piece;
    }
  }
  // The 32-byte digest comes back as text through HexDigest.
  std::string Finish() override {
    unsigned char digest[32];
    if (!Succeeded(BCryptFinishHash(hash_, digest, sizeof digest, 0))) Fail();
    return HexDigest(digest, sizeof digest);
  }

 private:
  [[noreturn]] static void Fail() {
    throw RunError(kErrPathFileAccess, "SHA-256 non disponibile (CNG)");
  }
  Algorithm sha256_{BCRYPT_SHA256_ALGORITHM};
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::unique_ptr<Sha256> Win32Signatures::Digest() { return std::make_unique<Win32Sha256>(); }

// Returns null for a key that is not an uncompressed P-256 point, or that the system refuses to
// import.
std::unique_ptr<SignatureCheck> Win32Signatures::Begin(const std::string& public_key_pem) {
  std::optional<std::vector<unsigned char>> blob = P256KeyBlob(public_key_pem);
  if (!blob) return nullptr;
  auto check = std::make_unique<Win32SignatureCheck>();
  if (!check->Open(*blob)) return nullptr;
  return check;
}

}  // namespace qd
