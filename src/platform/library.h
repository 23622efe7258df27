// Shared libraries loaded at run time (the unzip library), and a look-up of
// their C entry points.
#pragma once

#include <memory>
#include <string>

namespace qd {

// One loaded library. It stays loaded while this object lives.
class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of the exported C entry point `name`. Throws RunError
  // kErrEntryPoint when the library does not export it.
  virtual void* Symbol(const std::string& name) = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // The file name this platform gives the library called `base`:
  // "base.dll" on Windows, "base.so" on POSIX.
  virtual std::string FileName(const std::string& base) = 0;
  // Loads the library file at `native_path` (a path of the platform, not a
  // drive-form path). Throws RunError kErrDllLoad when the file is missing or
  // cannot be loaded; the system's reason is kept in the description. Loading
  // the same file twice gives two handles on one loaded copy.
  virtual std::unique_ptr<DynamicLibrary> Load(const std::string& native_path) = 0;
};

}  // namespace qd
