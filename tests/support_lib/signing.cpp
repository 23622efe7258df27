/*
 * Runs the openssl command line in a given folder to make EC key pairs and SHA-256 signatures,
 * then reads the resulting files back. MakeSigningKey and SignFile both go through Openssl.
 */
#include "support_lib/signing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support_lib/temp_dir.h"

namespace qd::testing {

void Openssl(const std::string& folder, const std::string& arguments) {
  // Error output is discarded and the failed command is printed with the expectation. EXPECT_EQ
  // lets the test go on, so the ReadFile that follows may throw.
  std::string command = "cd '" + folder + "' && openssl " + arguments + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

std::string MakeSigningKey(const std::string& folder, const std::string& name,
                           const std::string& curve) {
  // The private key is generated first; the public key is then derived from it.
  Openssl(folder, "ecparam -genkey -name " + curve + " -noout -out '" + name + ".pem'");
  Openssl(folder, "ec -in '" + name + ".pem' -pubout -out '" + name + ".pub'");
  return ReadFile(folder + "/" + name + ".pub");
}

std::string SignFile(const std::string& folder, const std::string& key, const std::string& file,
                     std::string signature_file) {
  if (signature_file.empty()) signature_file = file + ".sig";
  Openssl(folder, "dgst -sha256 -sign '" + key + ".pem' -out '" + signature_file + "' '" + file + "'");
  // A relative signature_file is resolved against `folder`, where openssl ran.
  return ReadFile(signature_file.front() == '/' ? signature_file : folder + "/" + signature_file);
}

}  // namespace qd::testing
