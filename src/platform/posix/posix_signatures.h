// Signature checks on POSIX through libcrypto (OpenSSL 3).
#pragma once

#include "platform/files.h"
#include "platform/signatures.h"

namespace qd {

class PosixSignatures final : public Signatures {
 public:
  // `files` resolves the tool's paths to native ones.
  explicit PosixSignatures(Files& files) : files_(files) {}
  SignatureVerdict Verify(const std::string& public_key_pem, const std::string& path,
                          const std::string& signature) override;

 private:
  Files& files_;
};

}  // namespace qd
