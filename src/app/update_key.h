// The public key update packages must be signed with, compiled into the
// program from the build's QDLULIR_UPDATE_KEY (a PEM SubjectPublicKeyInfo).
// Each program has its own generated definition.
#pragma once

#include <string_view>

namespace qd {

// The PEM text of the key; empty when the build carries none, and packages
// are then installed without a signature check.
std::string_view BuiltInUpdateKey();

// The SHA-256 of the key's DER SubjectPublicKeyInfo in lowercase hex, as
// `openssl pkey -pubin -outform DER | sha256sum` prints it: what a person
// compares to tell one key from another. Empty when the build has no key.
std::string_view BuiltInUpdateKeyDigest();

}  // namespace qd
