// The process and its environment, and the local clock.
#pragma once

#include <string>

namespace qd {

class Process {
 public:
  virtual ~Process() = default;
  // The whole command line after the program name, as one text.
  virtual std::string CommandLine() = 0;
  // An environment variable; unset gives empty text.
  virtual std::string Environment(const std::string& name) = 0;
  // The folder of the program's own executable, Windows form, no trailing "\"
  // (unless it is a drive root).
  virtual std::string ExecutableFolder() = 0;
  // The executable's file name without folder and extension ("qdLuLir").
  virtual std::string ExecutableName() = 0;
  // Ends the process at once, without any unload handling.
  [[noreturn]] virtual void EndProcess(int status) = 0;
};

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int millisecond = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() = 0;
  // Seconds since local midnight as a 32-bit float (the application's Timer).
  virtual float SecondsSinceMidnight() = 0;
};

}  // namespace qd
