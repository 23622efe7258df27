// Run-time libraries on POSIX, through dlopen and dlsym.
#include <dlfcn.h>

#include "platform/posix/posix_library.h"
#include "platform/run_error.h"

namespace qd {
namespace {

std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string();
}

class PosixLibrary final : public DynamicLibrary {
 public:
  PosixLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~PosixLibrary() override { dlclose(handle_); }
  PosixLibrary(const PosixLibrary&) = delete;
  PosixLibrary& operator=(const PosixLibrary&) = delete;

  void* Symbol(const std::string& name) override {
    dlerror();  // a null symbol is only an error when dlerror says so
    void* address = dlsym(handle_, name.c_str());
    std::string error = LastDlError();
    if (!error.empty() || address == nullptr) {
      throw RunError(kErrEntryPoint, "Can't find DLL entry point " + name + " in " + path_ +
                                         (error.empty() ? std::string() : " (" + error + ")"));
    }
    return address;
  }

 private:
  void* handle_;
  std::string path_;
};

}  // namespace

std::string PosixLibraryLoader::FileName(const std::string& base) { return base + ".so"; }

std::unique_ptr<DynamicLibrary> PosixLibraryLoader::Load(const std::string& native_path) {
  // A bare name would make dlopen search the system's folders: only a path
  // with a folder names one file.
  std::string path =
      native_path.find('/') == std::string::npos ? "./" + native_path : native_path;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw RunError(kErrDllLoad,
                   "Error in loading DLL " + native_path + " (" + LastDlError() + ")");
  }
  return std::make_unique<PosixLibrary>(handle, native_path);
}

}  // namespace qd
