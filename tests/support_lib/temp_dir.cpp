/*
 * Makes and removes test folders and reads and writes whole native files. TempDir creates a unique
 * folder in its constructor and removes it with RemoveTree in its destructor. The free helpers use
 * std::filesystem and file streams and throw on failure, except RemoveTree and NativeExists.
 */
#include "support_lib/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qd::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place, so `pattern`
  // becomes the new path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/qdlulir-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& native_path) {
  std::error_code error;
  // Folders made unreadable by a test get their rights back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           native_path, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Each folder is made readable before the iterator steps into it. Symlinks are skipped so
    // their targets keep their modes, and errors end the walk quietly.
    if (it->is_directory(error) && !it->is_symlink(error)) chmod(it->path().c_str(), 0755);
  }
  // The top folder is handled last, then remove_all runs. Its error_code form keeps the destructor
  // from throwing.
  chmod(native_path.c_str(), 0755);
  std::filesystem::remove_all(native_path, error);
}

void MakeDirs(const std::string& native_path) {
  // Without an error_code, a failure throws filesystem_error.
  std::filesystem::create_directories(native_path);
}

void WriteFile(const std::string& native_path, const std::string& bytes) {
  std::filesystem::path path(native_path);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(native_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + native_path);
}

std::string ReadFile(const std::string& native_path) {
  std::ifstream in(native_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + native_path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool NativeExists(const std::string& native_path) {
  struct stat info;
  // lstat counts a dangling symlink as existing.
  return lstat(native_path.c_str(), &info) == 0;
}

}  // namespace qd::testing
