// What the libcrypto backends share: owning handles of libcrypto's objects,
// and the reading of a P-256 key from its PEM text.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace qd {

struct OpensslKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct OpensslDigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct OpensslBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using OpensslKey = std::unique_ptr<EVP_PKEY, OpensslKeyFree>;
using OpensslDigest = std::unique_ptr<EVP_MD_CTX, OpensslDigestFree>;
using OpensslBio = std::unique_ptr<BIO, OpensslBioFree>;

// The ECDSA P-256 key of `pem`: a SubjectPublicKeyInfo ("PUBLIC KEY"), or
// with `private_key` a private key (SEC 1 or PKCS #8; an encrypted one asks
// for its pass phrase on the terminal). Nothing for any other text or key.
OpensslKey ReadP256Key(const std::string& pem, bool private_key);

}  // namespace qd
