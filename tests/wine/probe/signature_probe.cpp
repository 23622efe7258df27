// Checks package signatures with this platform's verifier: libcrypto when
// built natively, CNG when cross-built and run under Wine. The same cases go
// through both.
//
// Input, one case per line, tab-separated paths of this platform:
//   <public key file> <package file> <signature file>
// A file that is missing counts as empty; the package is fed to the check in
// 64 KiB pieces. Output, one line per case: valid, mismatch,
// malformed-signature or unreadable-key.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/signatures.h"
#ifdef _WIN32
#include "platform/win32/win32_signatures.h"
using PlatformSignatures = qd::Win32Signatures;
#else
#include "platform/posix/posix_signatures.h"
using PlatformSignatures = qd::PosixSignatures;
#endif

namespace {

const char* Name(qd::SignatureVerdict verdict) {
  switch (verdict) {
    case qd::SignatureVerdict::kValid: return "valid";
    case qd::SignatureVerdict::kMismatch: return "mismatch";
    case qd::SignatureVerdict::kMalformedSignature: return "malformed-signature";
    case qd::SignatureVerdict::kUnreadableKey: return "unreadable-key";
  }
  return "?";
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

int main() {
  PlatformSignatures signatures;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find('\t'), second = line.find('\t', first + 1);
    if (second == std::string::npos) return 2;
    std::unique_ptr<qd::SignatureCheck> check = signatures.Begin(Read(line.substr(0, first)));
    if (!check) {
      std::cout << Name(qd::SignatureVerdict::kUnreadableKey) << "\n" << std::flush;
      continue;
    }
    std::ifstream package(line.substr(first + 1, second - first - 1), std::ios::binary);
    char piece[65536];
    while (package.read(piece, sizeof piece) || package.gcount() > 0)
      check->Update(piece, static_cast<size_t>(package.gcount()));
    std::cout << Name(check->Finish(Read(line.substr(second + 1)))) << "\n" << std::flush;
  }
  return 0;
}
