/*
 * Builds the POSIX set of platform services behind the Backends interface, with FLTK as the window
 * toolkit. One DriveTable, read from the environment at construction, is shared by the files,
 * process, drives and in-use services. The files service in turn feeds the profile, the version
 * reader and the SQL engine. Environment variables set the HTTP limits, an optional CA file and
 * the in-use check's deadline. Each getter returns a reference to a member this object owns, valid
 * while it lives.
 */
#include "platform/backends.h"
#include "platform/fltk/fltk_toolkit.h"
#include "platform/odbc/odbc_engine.h"
#include "platform/posix/curl_http.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/posix_drives.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_in_use.h"
#include "platform/posix/posix_library.h"
#include "platform/posix/posix_process.h"
#include "platform/posix/posix_profile.h"
#include "platform/posix/posix_signatures.h"
#include "platform/posix/posix_version.h"

#include <cstdlib>

namespace qd {
namespace {

// The transfer's limits, and QDLULIR_CA_FILE: a PEM file of authorities
// trusted for https in place of the system's store, for tests and
// demos that serve https from a certificate of their own.
CurlHttpOptions HttpOptions() {
  CurlHttpOptions options;
  options.limits = BuildHttpLimits(std::getenv(kMaxPackageBytesVariable),
                                   std::getenv(kLowSpeedSecondsVariable),
                                   std::getenv(kAverageRateSecondsVariable));
  if (const char* ca_file = std::getenv("QDLULIR_CA_FILE")) options.ca_file = ca_file;
  return options;
}

class PosixBackends final : public Backends {
 public:
  explicit PosixBackends(std::vector<std::string> arguments)
      : table_(DriveTable::FromEnvironment()),
        files_(table_),
        process_(table_, std::move(arguments)),
        profile_(files_),
        drives_(table_),
        versions_(files_),
        http_(HttpOptions()),
        in_use_(table_, "/proc", "smbstatus",
                StatusDeadlineFrom(std::getenv(kStatusDeadlineVariable))) {}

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
  SqlEngine& GetSqlEngine() override { return *sql_; }
  CodePage& GetCodePage() override { return code_page_; }

 protected:
  std::unique_ptr<Toolkit> CreateWindowToolkit() override { return CreateFltkToolkit(); }

 private:
  // Members are built in this declaration order, not the initializer list's. table_ must come
  // before every member given it, and files_ before profile_, versions_ and sql_.
  DriveTable table_;
  PosixFiles files_;
  PosixProcess process_;
  PosixClock clock_;
  PosixProfile profile_;
  PosixDrives drives_;
  PosixVersionInfo versions_;
  CurlHttp http_;
  PosixInUseCheck in_use_;
  PosixSignatures signatures_;
  PosixLibraryLoader libraries_;
  PosixCodePage code_page_;
  std::unique_ptr<SqlEngine> sql_ = CreateOdbcEngine(files_, OdbcOptions{});
};

}  // namespace

// The command-line arguments are moved on to PosixProcess.
std::unique_ptr<Backends> CreateBackends(std::vector<std::string> arguments) {
  return std::make_unique<PosixBackends>(std::move(arguments));
}

}  // namespace qd
