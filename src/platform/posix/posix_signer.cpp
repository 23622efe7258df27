#include "platform/posix/posix_signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace qd {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

bool IsP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t group_length = 0;
  return EVP_PKEY_get_group_name(key, group, sizeof group, &group_length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

struct PosixSigner::State {
  Key key;
  Digest context;
  bool failed = false;
};

PosixSigner::PosixSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
PosixSigner::~PosixSigner() = default;

std::unique_ptr<PosixSigner> PosixSigner::Create(const std::string& private_key_pem) {
  auto state = std::make_unique<State>();
  Bio bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (bio) state->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  state->context.reset(EVP_MD_CTX_new());
  const bool ready =
      state->key && IsP256(state->key.get()) && state->context &&
      EVP_DigestSignInit(state->context.get(), nullptr, EVP_sha256(), nullptr,
                         state->key.get()) == 1;
  ERR_clear_error();
  if (!ready) return nullptr;
  return std::unique_ptr<PosixSigner>(new PosixSigner(std::move(state)));
}

std::string PosixSigner::PublicKeyPem() const {
  Bio bio(BIO_new(BIO_s_mem()));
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
