/*
 * Verifies P-256 ECDSA signatures over SHA-256 and computes plain SHA-256 digests through
 * libcrypto's EVP interface. Begin reads the PEM public key and sets up a verify context; the
 * check it returns takes the signed bytes through Update, in order, and gives its verdict once, in
 * Finish. Digest hands out a hasher used in the same Update-then-Finish order. The libcrypto error
 * queue is cleared after setup and after each final step, whether it succeeded or not.
 */
#include "platform/posix/posix_signatures.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/posix/openssl_keys.h"
#include "platform/run_error.h"

namespace qd {
namespace {

using Key = OpensslKey;
using DigestContext = OpensslDigest;

class PosixSignatureCheck final : public SignatureCheck {
 public:
  PosixSignatureCheck(Key key, DigestContext context) : key_(std::move(key)), context_(std::move(context)) {}

  void Update(const char* data, size_t size) override {
    // A failed update is only recorded here; Finish then answers kMismatch without running the
    // final check on a context that missed some bytes.
    if (size > 0 && EVP_DigestVerifyUpdate(context_.get(), data, size) != 1) failed_ = true;
  }

  SignatureVerdict Finish(const std::string& signature) override {
    // libcrypto would take some of these too; both platforms take the same.
    if (!P256SignatureValues(signature)) return SignatureVerdict::kMalformedSignature;
    int verified =
        failed_ ? 0
                : EVP_DigestVerifyFinal(context_.get(),
                                        reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size());
    // Nothing of a failed check stays queued for the next caller of libcrypto.
    ERR_clear_error();
    return verified == 1 ? SignatureVerdict::kValid : SignatureVerdict::kMismatch;
  }

 private:
  Key key_;
  DigestContext context_;
  bool failed_ = false;
};

class PosixSha256 final : public Sha256 {
 public:
  PosixSha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) Fail();
  }
  void Update(const char* data, size_t size) override {
    if (size > 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) Fail();
  }
  std::string Finish() override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any digest length other than 32 bytes throws, so a returned hex text is always 64 characters
    // long.
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1 || length != 32) Fail();
    return HexDigest(digest, length);
  }

 private:
  [[noreturn]] static void Fail() {
    ERR_clear_error();
    throw RunError(kErrPathFileAccess, "SHA-256 non disponibile (libcrypto)");
  }
  DigestContext context_;
};

}  // namespace

std::unique_ptr<Sha256> PosixSignatures::Digest() { return std::make_unique<PosixSha256>(); }

std::unique_ptr<SignatureCheck> PosixSignatures::Begin(const std::string& public_key_pem) {
  Key key = ReadP256Key(public_key_pem, false);
  DigestContext context(EVP_MD_CTX_new());
  bool ready = key && context &&
               EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1;
  // The queue is cleared on both paths; a null return covers a key that did not read, a context
  // that could not be made, or a failed init alike.
  ERR_clear_error();
  if (!ready) return nullptr;
  return std::make_unique<PosixSignatureCheck>(std::move(key), std::move(context));
}

}  // namespace qd
