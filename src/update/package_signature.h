// The check of a downloaded package against the update key the program was
// built with: the detached signature is fetched from the package's address
// + ".sig" and verified over the package file before anything reads it.
#pragma once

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

  // Fetches `package_url` + ".sig" and checks it over the file `package`
  // (Windows form). Nothing when the key signed exactly this file; else the
  // cause, as an Italian phrase for the log. Never throws for what the
  // server sends or for a transfer that fails.
  std::optional<std::string> Failure(const std::string& package_url, const std::string& package);

 private:
  Http& http_;
  Signatures& signatures_;
  std::string key_;
};

}  // namespace qd
