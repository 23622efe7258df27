// Run-time libraries on Windows, through LoadLibraryEx and GetProcAddress.
#include <windows.h>

#include "platform/win32/win32_library.h"
#include "platform/run_error.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::SystemMessage;
using win32::Widen;

class Win32Library final : public DynamicLibrary {
 public:
  Win32Library(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  ~Win32Library() override { FreeLibrary(module_); }
  Win32Library(const Win32Library&) = delete;
  Win32Library& operator=(const Win32Library&) = delete;

  void* Symbol(const std::string& name) override {
    FARPROC address = GetProcAddress(module_, name.c_str());
    if (address == nullptr) {
      DWORD error = GetLastError();
      throw RunError(kErrEntryPoint, "Can't find DLL entry point " + name + " in " + path_ +
                                         " (" + SystemMessage(error) + ")");
    }
    return reinterpret_cast<void*>(address);
  }

 private:
  HMODULE module_;
  std::string path_;
};

}  // namespace

std::string Win32LibraryLoader::FileName(const std::string& base) { return base + ".dll"; }

std::unique_ptr<DynamicLibrary> Win32LibraryLoader::Load(const std::string& native_path) {
  // With a folder in the path the library's own dependencies are looked
  // for beside it first; a bare name is searched the system's usual way.
  bool has_folder = native_path.find_first_of("\\/") != std::string::npos;
  HMODULE module = LoadLibraryExW(Widen(native_path).c_str(), nullptr,
                                  has_folder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (module == nullptr) {
    DWORD error = GetLastError();
    throw RunError(kErrDllLoad,
                   "Error in loading DLL " + native_path + " (" + SystemMessage(error) + ")");
  }
  return std::make_unique<Win32Library>(module, native_path);
}

}  // namespace qd
