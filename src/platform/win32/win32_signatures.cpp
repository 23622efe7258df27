#include "platform/win32/win32_signatures.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/win32/win32_text.h"

namespace qd {
namespace {

constexpr size_t kReadPiece = size_t{256} << 10;
constexpr size_t kCoordinate = 32;
// The DER encoding of the named curve's object identifier 1.2.840.10045.3.1.7
// (P-256), as it stands in the key's algorithm parameters.
constexpr unsigned char kP256CurveOid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool Succeeded(NTSTATUS status) { return status >= 0; }

class Algorithm {
 public:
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
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), der_size,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_size))
    return std::nullopt;
  std::optional<std::vector<unsigned char>> blob;
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = info->Algorithm;
  const CRYPT_BIT_BLOB& point = info->PublicKey;
  bool p256 = algorithm.pszObjId && std::strcmp(algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) == 0 &&
              algorithm.Parameters.cbData == sizeof kP256CurveOid &&
              std::memcmp(algorithm.Parameters.pbData, kP256CurveOid, sizeof kP256CurveOid) == 0;
  // 0x04, then X and Y: the uncompressed form.
  if (p256 && point.cUnusedBits == 0 && point.cbData == 1 + 2 * kCoordinate &&
      point.pbData[0] == 0x04) {
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinate};
    blob.emplace(sizeof header + 2 * kCoordinate);
    std::memcpy(blob->data(), &header, sizeof header);
    std::memcpy(blob->data() + sizeof header, point.pbData + 1, 2 * kCoordinate);
  }
  LocalFree(info);
  return blob;
}

// SHA-256 of the file's content, read in pieces; nothing when it cannot be read.
std::optional<std::vector<unsigned char>> FileDigest(const std::string& path) {
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::vector<unsigned char>> digest;
  Algorithm sha256(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha256.get() &&
      Succeeded(BCryptCreateHash(sha256.get(), &hash, nullptr, 0, nullptr, 0, 0))) {
    std::vector<unsigned char> piece(kReadPiece);
    bool whole = true;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
        whole = false;
        break;
      }
      if (got == 0) break;
      if (!Succeeded(BCryptHashData(hash, piece.data(), got, 0))) {
        whole = false;
        break;
      }
    }
    std::vector<unsigned char> value(32);
    if (whole && Succeeded(BCryptFinishHash(hash, value.data(), 32, 0))) digest = value;
    BCryptDestroyHash(hash);
  }
  CloseHandle(file);
  return digest;
}

}  // namespace

SignatureVerdict Win32Signatures::Verify(const std::string& public_key_pem,
                                         const std::string& path,
                                         const std::string& signature) {
  std::optional<std::vector<unsigned char>> blob = P256KeyBlob(public_key_pem);
  if (!blob) return SignatureVerdict::kUnreadableKey;
  std::optional<std::array<uint8_t, 64>> values = P256SignatureValues(signature);
  if (!values) return SignatureVerdict::kMalformedSignature;

  Algorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!ecdsa.get() ||
      !Succeeded(BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                     blob->data(), static_cast<ULONG>(blob->size()), 0)))
    return SignatureVerdict::kUnreadableKey;  // for example a point off the curve
  SignatureVerdict verdict = SignatureVerdict::kUnreadableFile;
  if (std::optional<std::vector<unsigned char>> digest = FileDigest(path)) {
    NTSTATUS status = BCryptVerifySignature(key, nullptr, digest->data(),
                                            static_cast<ULONG>(digest->size()), values->data(),
                                            static_cast<ULONG>(values->size()), 0);
    verdict = Succeeded(status) ? SignatureVerdict::kValid : SignatureVerdict::kMismatch;
  }
  BCryptDestroyKey(key);
  return verdict;
}

}  // namespace qd
