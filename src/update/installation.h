// The installation stage: the lock probe of every installation folder, the
// copy of the new executables and data files, the database upgrade.
#pragma once

#include <string>

#include "db/database.h"
#include "platform/files.h"
#include "platform/in_use.h"
#include "run/run_state.h"
#include "update/package.h"
#include "support/run_log.h"
#include "support/settings.h"

namespace qd {

class Installation {
 public:
  // Installs `package` into the folders of `found`.
  Installation(const Installations& found, const DownloadedPackage& package,
               const Settings& settings, Log& log, Files& files, InUseCheck& in_use,
               Database& database)
      : found_(found),
        package_(package),
        settings_(settings),
        log_(log),
        files_(files),
        in_use_(in_use),
        database_(database) {}

  // True when executables, data files and database were updated; false when
  // the main executable is in use in one of the folders (nothing replaced).
  // Any other failure throws RunError; what was copied before it stays.
  bool FaAggiornamenti();

 private:
  bool ProbeFolder(const std::string& folder);
  // Copies through a temporary name in the destination folder, renamed over
  // the old file once complete: an interruption leaves the old file or the
  // new one, never half a file.
  void CopyInto(const std::string& from, const std::string& to);

  const Installations& found_;
  const DownloadedPackage& package_;
  const Settings& settings_;
  Log& log_;
  Files& files_;
  InUseCheck& in_use_;
  Database& database_;
};

}  // namespace qd
