// The system services of this build, chosen once in main(): the one way the
// program reaches the platform. Each platform has one factory file
// (posix/posix_backends.cpp, win32/win32_backends.cpp) and the build picks it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/in_use.h"
#include "platform/library.h"
#include "platform/odbc.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/signatures.h"
#include "platform/toolkit.h"
#include "platform/version.h"

namespace qd {

class Backends {
 public:
  virtual ~Backends() = default;
  virtual Files& GetFiles() = 0;
  virtual Process& GetProcess() = 0;
  virtual Clock& GetClock() = 0;
  virtual Profile& GetProfile() = 0;
  virtual Drives& GetDrives() = 0;
  virtual Http& GetHttp() = 0;
  virtual VersionInfo& GetVersionInfo() = 0;
  virtual InUseCheck& GetInUseCheck() = 0;
  virtual Signatures& GetSignatures() = 0;
  virtual LibraryLoader& GetLibraryLoader() = 0;
  virtual SqlEngine& GetSqlEngine() = 0;
  virtual CodePage& GetCodePage() = 0;
  // The windowed toolkit, or the headless one when `headless` is asked for or
  // no display can be opened.
  std::unique_ptr<Toolkit> CreateToolkit(bool headless);

 protected:
  // The platform's windowed toolkit, or nothing when no display can be opened.
  virtual std::unique_ptr<Toolkit> CreateWindowToolkit() = 0;
};

// `arguments`: the command line after the program name, options removed.
// Throws RunError when the platform cannot be set up (a malformed drive table).
std::unique_ptr<Backends> CreateBackends(std::vector<std::string> arguments);

}  // namespace qd
