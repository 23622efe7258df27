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

  // Texts crossing into a library's C interface travel in the system's
  // single-byte code page; the core's texts are UTF-8. Characters the code
  // page lacks are replaced as the system does. On POSIX the code page is
  // UTF-8 and both calls return their argument.
  virtual std::string ToSingleByte(const std::string& text) = 0;
  virtual std::string FromSingleByte(const std::string& bytes) = 0;
};

// The loader of this build (dlopen on POSIX, LoadLibrary on Windows). It has
// no state; one object serves the whole process.
LibraryLoader& SystemLibraryLoader();

}  // namespace qd
