// Process, environment and clock on Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace qd {

class Win32Process final : public Process {
 public:
  // `arguments`: the command line after the program name with the tool's
  // options removed, as main() saw it; used only to tell which "--" words
  // of the raw command line were options.
  explicit Win32Process(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  // The raw command line (GetCommandLineW) after the program name, with the
  // options taken out and everything else exactly as typed (quotes included).
  std::string CommandLine() override;
  std::string Environment(const std::string& name) override;
  std::string ExecutableFolder() override;
  std::string ExecutableName() override;
  [[noreturn]] void EndProcess(int status) override;

 private:
  std::vector<std::string> arguments_;
};

class Win32Clock final : public Clock {
 public:
  LocalTime Now() override;
  float SecondsSinceMidnight() override;
};

// The command line after the program name, the way Windows splits off its
// first word (a quoted name runs to the next quote, else to the first blank
// or tab), with the words in `options` removed along with the blanks before
// them. Exposed for tests.
std::string CommandTail(const std::string& command_line, const std::vector<std::string>& options);

}  // namespace qd
