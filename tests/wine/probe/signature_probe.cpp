// Checks package signatures with this platform's verifier: libcrypto when
// built natively (first argument: the drive table, "C=/some/folder"), CNG
// when cross-built and run under Wine. The same cases go through both.
//
// Input, one case per line, tab-separated Windows paths:
//   <public key file> <package file> <signature file>
// A key or signature file that is missing counts as empty. Output, one line
// per case: valid, mismatch, malformed-signature, unreadable-key or
// unreadable-file.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/signatures.h"
#ifdef _WIN32
#include "platform/win32/win32_signatures.h"
#else
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_signatures.h"
#include "platform/run_error.h"
#endif

namespace {

const char* Name(qd::SignatureVerdict verdict) {
  switch (verdict) {
    case qd::SignatureVerdict::kValid: return "valid";
    case qd::SignatureVerdict::kMismatch: return "mismatch";
    case qd::SignatureVerdict::kMalformedSignature: return "malformed-signature";
    case qd::SignatureVerdict::kUnreadableKey: return "unreadable-key";
    case qd::SignatureVerdict::kUnreadableFile: return "unreadable-file";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  qd::Win32Signatures signatures;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  };
#else
  if (argc != 2) return 2;
  qd::DriveTable table = qd::DriveTable::Parse(argv[1]);
  qd::PosixFiles files(table);
  qd::PosixSignatures signatures(files);
  auto read = [&files](const std::string& path) {
    try {
      return files.ReadAll(path);
    } catch (const qd::RunError&) {
      return std::string();
    }
  };
#endif
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find('\t'), second = line.find('\t', first + 1);
    if (second == std::string::npos) return 2;
    std::string key = read(line.substr(0, first));
    std::string package = line.substr(first + 1, second - first - 1);
    std::string signature = read(line.substr(second + 1));
    std::cout << Name(signatures.Verify(key, package, signature)) << "\n" << std::flush;
  }
  return 0;
}
