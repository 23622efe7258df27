// No way back by replay: a package never takes an installation to an older
// release of the main executable unless it declares a return.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

  // Compares the file version `offered` of the package's "VUVidedi.exe"
  // (read from the bytes that were hashed: PackageUnpacker's result, never
  // the file at its name in the plan's source folder, which any process may
  // have changed since) with the one in every installation folder of `plan`. A
  // folder that holds a newer version is left out of the plan, with a log
  // line naming it and both versions; equal versions stay (a rebuild), and
  // an executable without a version on either side stays, logged as not
  // comparable. With `declared_return` (the note of the package's return
  // entry) every folder stays and the log says so. False when no folder is
  // left: nothing may then be installed.
  // The folders left out are added to `left_newer`, when given.
  bool Apply(InstallationPlan& plan, const std::optional<std::string>& declared_return,
             const std::optional<FixedFileVersion>& offered,
             std::vector<std::string>* left_newer = nullptr);

 private:
  // The installed file's version, or nothing.
  std::optional<FixedFileVersion> InstalledVersion(const std::string& path);

  Files& files_;
  VersionInfo& versions_;
  Log& log_;
};

}  // namespace qd
