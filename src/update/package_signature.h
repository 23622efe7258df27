// The check of a downloaded package against the update key the program was
// built with: the package is hashed as it streams in, then the detached
// signature is fetched from the package's address + ".sig" and checked,
// before anything opens the package file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/signatures.h"

namespace qd {

inline constexpr char kSuffissoFirma[] = ".sig";
// A DER P-256 signature is at most 72 bytes; anything past this is not one,
// and its transfer is cut off here.
inline constexpr size_t kMaxSignatureFile = 1024;

class PackageSignature {
 public:
  // `update_key`: the PEM public key; empty when the build carries none.
  PackageSignature(Http& http, Signatures& signatures, std::string_view update_key)
      : http_(http), signatures_(signatures), key_(update_key) {}

  // True when the build carries a key: every package must then be signed.
  bool Required() const { return !key_.empty(); }

  // A check to feed the package's bytes as they arrive; nothing when the
  // key cannot be read.
  std::unique_ptr<SignatureCheck> Begin() { return signatures_.Begin(key_); }

  // Fetches `package_url` + ".sig" and finishes `check` with it (nothing:
  // the key could not be read). Nothing when the key signed exactly the
  // bytes fed; else the cause, as an Italian phrase for the log. Never
  // throws for what the server sends or for a transfer that fails.
  std::optional<std::string> Failure(const std::string& package_url, SignatureCheck* check);

 private:
  Http& http_;
  Signatures& signatures_;
  std::string key_;
};

}  // namespace qd
