/*
 * Gathers the Windows form of every platform service into one Backends object that owns a member
 * per service and hands out references to it. The HTTP limits come from three environment
 * variables read once, as the object is built. Members are built in the order they are declared,
 * so the file service exists before the ODBC engine is made from it. Once every member exists, the
 * constructor turns off the system's disk-error boxes and prepares the standard streams.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/backends.h"
#include "platform/odbc/odbc_engine.h"
#include "platform/win32/win32_code_page.h"
#include "platform/win32/win32_console.h"
#include "platform/win32/win32_drives.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_http.h"
#include "platform/win32/win32_in_use.h"
#include "platform/win32/win32_library.h"
#include "platform/win32/win32_process.h"
#include "platform/win32/win32_profile.h"
#include "platform/win32/win32_signatures.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/win32_version.h"

namespace qd {
namespace {

Win32HttpOptions HttpOptions() {
  Win32HttpOptions options;
  // getenv gives nullptr for a variable that is not set; each value goes to BuildHttpLimits as it
  // is.
  options.limits = BuildHttpLimits(std::getenv(kMaxPackageBytesVariable),
                                   std::getenv(kLowSpeedSecondsVariable),
                                   std::getenv(kAverageRateSecondsVariable));
  return options;
}

class Win32Backends final : public Backends {
 public:
  // The initializers follow the order of declaration: process_ takes the arguments before http_
  // gets its limits.
  explicit Win32Backends(std::vector<std::string> arguments)
      : process_(std::move(arguments)), http_(HttpOptions()) {
    // A drive without media (a card reader, an empty CD-ROM drive) answers
    // with an error instead of a system "insert a disk" box in the middle of
    // the drive search.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    win32::PrepareStandardStreams();
  }

  Files& GetFiles() override { return files_; }
  Process& GetProcess() override { return process_; }
  Clock& GetClock() override { return clock_; }
  Profile& GetProfile() override { return profile_; }
  Drives& GetDrives() override { return drives_; }
  Http& GetHttp() override { return http_; }
  VersionInfo& GetVersionInfo() override { return versions_; }
  InUseCheck& GetInUseCheck() override { return in_use_; }
  Signatures& GetSignatures() override { return signatures_; }
  LibraryLoader& GetLibraryLoader() override { return libraries_; }
  // The engine lives as long as this object; every call returns the same one.
  SqlEngine& GetSqlEngine() override { return *sql_; }
  CodePage& GetCodePage() override { return code_page_; }

 protected:
  // Each call builds a new window toolkit; the services above stay shared.
  std::unique_ptr<Toolkit> CreateWindowToolkit() override { return CreateWin32Toolkit(); }

 private:
  Win32Files files_;
  Win32Process process_;
  Win32Clock clock_;
  Win32Profile profile_;
  Win32Drives drives_;
  Win32Http http_;
  Win32VersionInfo versions_;
  Win32InUseCheck in_use_;
  Win32Signatures signatures_;
  Win32LibraryLoader libraries_;
  Win32CodePage code_page_;
  // Declared after files_, so CreateOdbcEngine is given a file service that is already built.
  std::unique_ptr<SqlEngine> sql_ = CreateOdbcEngine(files_, OdbcOptions{});
};

}  // namespace

// The class sits in an unnamed namespace, so this is the only way other files reach it.
std::unique_ptr<Backends> CreateBackends(std::vector<std::string> arguments) {
  return std::make_unique<Win32Backends>(std::move(arguments));
}

}  // namespace qd
