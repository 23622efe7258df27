// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace qd::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Native path, no trailing "/".
  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Sub(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Native helpers; parent folders are created as needed.
void WriteFile(const std::string& native_path, const std::string& bytes);
std::string ReadFile(const std::string& native_path);
bool NativeExists(const std::string& native_path);
void MakeDirs(const std::string& native_path);
void RemoveTree(const std::string& native_path);

}  // namespace qd::testing
