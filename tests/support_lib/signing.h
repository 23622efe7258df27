// Keys and detached signatures made with the openssl command line, as the
// vendor makes them (scripts/sign-package.sh).
#pragma once

#include <string>

namespace qd::testing {

// Makes the private key `folder`/`name`.pem and its public key
// `folder`/`name`.pub on `curve`; returns the public key's PEM text.
std::string MakeSigningKey(const std::string& folder, const std::string& name,
                           const std::string& curve = "prime256v1");

// Signs the native file `file` with `folder`/`key`.pem into `signature_file`
// (default: `file` + ".sig"); returns the signature's bytes.
std::string SignFile(const std::string& folder, const std::string& key, const std::string& file,
                     std::string signature_file = "");

// Runs `openssl arguments` in `folder`; fails the test when it fails.
void Openssl(const std::string& folder, const std::string& arguments);

}  // namespace qd::testing
