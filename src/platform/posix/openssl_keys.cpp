/*
 * Reads PEM text through a memory BIO as a private or public key and returns it only when it is an
 * EC key on P-256. Any failure returns an empty handle, which frees what was read.
 */
#include "platform/posix/openssl_keys.h"

#include <openssl/pem.h>

#include <cstring>

namespace qd {

OpensslKey ReadP256Key(const std::string& pem, bool private_key) {
  OpensslBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  OpensslKey key(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  size_t group_length = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1) return nullptr;
  // prime256v1 is libcrypto's name for the P-256 curve.
  if (std::strcmp(group, "prime256v1") != 0) return nullptr;
  return key;
}

}  // namespace qd
