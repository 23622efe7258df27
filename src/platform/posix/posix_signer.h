// Signing with a private key through libcrypto (OpenSSL 3): the vendor's side
// of package signatures, for the packaging tool. The program that installs
// packages only verifies (posix_signatures.h); nothing of it links this.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qd {

class PosixSigner {
 public:
  // A signer with the P-256 private key of `private_key_pem` ("EC PRIVATE
  // KEY" as `openssl ecparam -genkey` writes it, or PKCS #8 "PRIVATE KEY";
  // an encrypted key asks for its pass phrase on the terminal). Nothing when
  // the text holds no such key.
  static std::unique_ptr<PosixSigner> Create(const std::string& private_key_pem);
  ~PosixSigner();
  PosixSigner(const PosixSigner&) = delete;
  PosixSigner& operator=(const PosixSigner&) = delete;

  // The key's public half as a PEM SubjectPublicKeyInfo, the form a build
  // takes (-DQDLULIR_UPDATE_KEY) and Signatures::Begin reads.
  std::string PublicKeyPem() const;
  // The bytes to sign, in order.
  void Update(const char* data, size_t size);
  // The DER ECDSA-Sig-Value over the SHA-256 of the bytes given, as
  // `openssl dgst -sha256 -sign` writes it. Called once, last. Empty when
  // libcrypto fails.
  std::string Finish();

 private:
  struct State;
  explicit PosixSigner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qd
