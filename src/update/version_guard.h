// No way back by replay: a package never takes an installation to an older
// release of the main executable unless it declares a return.
#pragma once

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/version.h"
#include "support/run_log.h"
#include "update/installation_plan.h"

namespace qd {

// Window's thread only: it logs.
class VersionGuard {
 public:
  VersionGuard(Files& files, VersionInfo& versions, Log& log)
      : files_(files), versions_(versions), log_(log) {}

  // Compares the file version of the package's "VUVidedi.exe" (in the plan's
  // source folder) with the one in every installation folder of `plan`. A
  // folder that holds a newer version is left out of the plan, with a log
  // line naming it and both versions; equal versions stay (a rebuild), and
  // an executable without a version on either side stays, logged as not
  // comparable. With `declared_return` (the note of the package's return
  // entry) every folder stays and the log says so. False when no folder is
  // left: nothing may then be installed.
  bool Apply(InstallationPlan& plan, const std::optional<std::string>& declared_return);

 private:
  // The file version as one number (most significant part first), or nothing.
  std::optional<uint64_t> VersionOf(const std::string& path);

  Files& files_;
  VersionInfo& versions_;
  Log& log_;
};

}  // namespace qd
