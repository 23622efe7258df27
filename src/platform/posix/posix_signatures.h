// Signature checks on POSIX through libcrypto (OpenSSL 3).
#pragma once

#include "platform/signatures.h"

namespace qd {

class PosixSignatures final : public Signatures {
 public:
  std::unique_ptr<SignatureCheck> Begin(const std::string& public_key_pem) override;
  std::unique_ptr<Sha256> Digest() override;
};

}  // namespace qd
