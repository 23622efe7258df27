// Process, environment and clock on POSIX.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/process.h"

namespace qd {

class PosixProcess final : public Process {
 public:
  // `arguments`: the command line after the program name and its options.
  PosixProcess(const DriveTable& drives, std::vector<std::string> arguments)
      : drives_(drives), arguments_(std::move(arguments)) {}

  // The arguments joined by blanks.
  std::string CommandLine() override;
  // USERPROFILE, when unset, is HOME in drive form; COMPUTERNAME the host
  // name and USERNAME the value of USER.
  std::string Environment(const std::string& name) override;
  std::string ExecutableFolder() override;
  std::string ExecutableName() override;
  [[noreturn]] void EndProcess(int status) override;

 private:
  const DriveTable& drives_;
  std::vector<std::string> arguments_;
};

class PosixClock final : public Clock {
 public:
  LocalTime Now() override;
  float SecondsSinceMidnight() override;
};

}  // namespace qd
