// A child process that keeps a file open, runs it or maps it until the
// holder goes.
#pragma once

#include <string>

namespace qd::testing {

class FileHolder {
 public:
  // kOpens: has it open for reading. kRuns: runs it (a copy of a shell).
  // kMaps: maps it, as Wine maps a Windows program's executable.
  enum class How { kOpens, kRuns, kMaps };
  // Returns once the child holds the file.
  FileHolder(How how, const std::string& native_path);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int hold_ = -1;  // the writing end of the child's silent standard input
};

}  // namespace qd::testing
