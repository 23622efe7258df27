// Run-time libraries on Windows, through LoadLibraryEx and GetProcAddress.
#pragma once

#include "platform/library.h"

namespace qd {

class Win32LibraryLoader final : public LibraryLoader {
 public:
  std::string FileName(const std::string& base) override;
  std::unique_ptr<DynamicLibrary> Load(const std::string& native_path) override;
};

}  // namespace qd
