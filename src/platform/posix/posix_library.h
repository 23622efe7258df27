// Run-time libraries on POSIX, through dlopen and dlsym.
#pragma once

#include "platform/library.h"

namespace qd {

class PosixLibraryLoader final : public LibraryLoader {
 public:
  std::string FileName(const std::string& base) override;
  std::unique_ptr<DynamicLibrary> Load(const std::string& native_path) override;
};

}  // namespace qd
