#include "platform/posix/posix_signatures.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/run_error.h"

namespace qd {
namespace {

// The file is hashed in pieces of this size.
constexpr size_t kReadPiece = size_t{256} << 10;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The P-256 public key of a PEM SubjectPublicKeyInfo, or nothing.
Key ReadP256Key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  size_t group_length = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1) return nullptr;
  if (std::strcmp(group, "prime256v1") != 0) return nullptr;
  return key;
}

SignatureVerdict VerifyFile(EVP_PKEY* key, const std::string& native_path,
                            const std::string& signature) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(native_path.c_str(), "rb"));
  if (!file) return SignatureVerdict::kUnreadableFile;
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return SignatureVerdict::kUnreadableKey;
  std::vector<unsigned char> piece(kReadPiece);
  for (;;) {
    size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    if (got > 0 && EVP_DigestVerifyUpdate(context.get(), piece.data(), got) != 1)
      return SignatureVerdict::kUnreadableFile;
    if (got < piece.size()) break;
  }
  if (std::ferror(file.get())) return SignatureVerdict::kUnreadableFile;
  int verified = EVP_DigestVerifyFinal(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  return verified == 1 ? SignatureVerdict::kValid : SignatureVerdict::kMismatch;
}

}  // namespace

SignatureVerdict PosixSignatures::Verify(const std::string& public_key_pem,
                                         const std::string& path,
                                         const std::string& signature) {
  SignatureVerdict verdict = SignatureVerdict::kUnreadableFile;
  if (Key key = ReadP256Key(public_key_pem); !key) {
    verdict = SignatureVerdict::kUnreadableKey;
  } else if (!P256SignatureValues(signature)) {
    // libcrypto would take some of these too; both platforms take the same.
    verdict = SignatureVerdict::kMalformedSignature;
  } else {
    try {
      verdict = VerifyFile(key.get(), files_.NativePath(path), signature);
    } catch (const RunError&) {
      verdict = SignatureVerdict::kUnreadableFile;  // a drive the table does not know
    }
  }
  // Nothing of a failed check stays queued for the next caller of libcrypto.
  ERR_clear_error();
  return verdict;
}

}  // namespace qd
