/*
 * Produces P-256 ECDSA signatures over SHA-256 with libcrypto. Create reads the private key and
 * sets up a signing context, both kept in the hidden State. The caller then feeds the bytes
 * through Update and calls Finish once. PublicKeyPem reads the same key and can be asked at any
 * time. A failure in Update is only recorded, and Finish then returns empty text.
 */
#include "platform/posix/posix_signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/posix/openssl_keys.h"

namespace qd {

struct PosixSigner::State {
  OpensslKey key;
  OpensslDigest context;
  bool failed = false;
};

PosixSigner::PosixSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
PosixSigner::~PosixSigner() = default;

std::unique_ptr<PosixSigner> PosixSigner::Create(const std::string& private_key_pem) {
  auto state = std::make_unique<State>();
  state->key = ReadP256Key(private_key_pem, true);
  state->context.reset(EVP_MD_CTX_new());
  const bool ready =
      state->key && state->context &&
      EVP_DigestSignInit(state->context.get(), nullptr, EVP_sha256(), nullptr,
                         state->key.get()) == 1;
  ERR_clear_error();
  if (!ready) return nullptr;
  return std::unique_ptr<PosixSigner>(new PosixSigner(std::move(state)));
}

std::string PosixSigner::PublicKeyPem() const {
  OpensslBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), state_->key.get()) != 1) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

void PosixSigner::Update(const char* data, size_t size) {
  if (size > 0 && EVP_DigestSignUpdate(state_->context.get(), data, size) != 1)
    state_->failed = true;
}

std::string PosixSigner::Finish() {
  size_t length = 0;
  std::string signature;
  // The first call, with a null buffer, only asks for the largest possible length. The second call
  // fills the buffer and reports the real length, which for DER can be shorter, hence the second
  // resize.
  if (!state_->failed && EVP_DigestSignFinal(state_->context.get(), nullptr, &length) == 1) {
    signature.resize(length);
    if (EVP_DigestSignFinal(state_->context.get(),
                            reinterpret_cast<unsigned char*>(signature.data()), &length) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  ERR_clear_error();
  return signature;
}

}  // namespace qd
