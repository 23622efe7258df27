// The tool's one error type for run-time failures that travel up to the
// update sequence: a number, a description and a source, the way the
// application's own error reports carry them.
#pragma once

#include <stdexcept>
#include <string>

namespace qd {

// Error numbers in use. One registry: a retired number is never reused.
enum ErrorNumber : int {
  kErrInvalidCall = 5,          // invalid procedure call or argument
  kErrOverflow = 6,             // a value does not fit its counter
  kErrSubscript = 9,            // index out of range
  kErrDllLoad = 48,             // the library file cannot be loaded
  kErrFileNotFound = 53,
  kErrFileExists = 58,
  kErrPermission = 70,          // permission denied, or the file is in use
  kErrPathFileAccess = 75,
  kErrPathNotFound = 76,
  kErrDeviceIo = 57,
  kErrDiskFull = 61,            // not enough free space for what is to be written
  kErrInvalidSetting = 380,     // a setting of the configuration file cannot be used
  kErrEntryPoint = 453,         // the library lacks an entry point
  kErrTransfer = 35750,         // the HTTP transfer failed
  kErrDatabase = 3001,          // the database engine refused
};

class RunError : public std::runtime_error {
 public:
  RunError(int number, std::string description, std::string source = "qdLuLir")
      : std::runtime_error(description),
        number_(number),
        description_(std::move(description)),
        source_(std::move(source)) {}

  int Number() const { return number_; }
  const std::string& Description() const { return description_; }
  const std::string& Source() const { return source_; }

  // "Errore 53 (qdLuLir): File not found" - the form used in the log and on screen.
  std::string Describe() const {
    return "Errore " + std::to_string(number_) + " (" + source_ + "): " + description_;
  }

 private:
  int number_;
  std::string description_;
  std::string source_;
};

}  // namespace qd
