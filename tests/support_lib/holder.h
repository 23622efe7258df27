// A child process that keeps a file open (or runs it) until the holder goes.
#pragma once

#include <string>

namespace qd::testing {

class FileHolder {
 public:
  enum class How { kOpens, kRuns };
  // Returns once the child holds the file.
  FileHolder(How how, const std::string& native_path);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace qd::testing
