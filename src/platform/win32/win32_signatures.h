// Signature checks on Windows through CNG (bcrypt.dll), the key read with
// crypt32.dll: both ship with the system.
#pragma once

#include "platform/signatures.h"

namespace qd {

class Win32Signatures final : public Signatures {
 public:
  std::unique_ptr<SignatureCheck> Begin(const std::string& public_key_pem) override;
  std::unique_ptr<Sha256> Digest() override;
};

}  // namespace qd
