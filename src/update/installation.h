// The installation stage: the lock probe of every installation folder, the
// copy of the new executables and data files, the database upgrade.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/files.h"
#include "platform/in_use.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "update/package.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "update/shared_folders.h"

namespace qd {

// One file the installation writes: the package's file, its destination,
// and the log line written before the copy ("" for the data files).
struct FileCopy {
  std::string from;
  std::string to;
  std::string log_line;
};

// What the installation writes, in its order: the executables into each
// installation folder, then the data files into the database folder.
struct InstallationPlan {
  std::vector<FileCopy> executables;
  std::vector<FileCopy> data_files;
  size_t Size() const { return executables.size() + data_files.size(); }
};

// The folders of `found.CartelleProg`, blank entries left out, each ending in "".
std::vector<std::string> InstallationFolders(const Installations& found);

// True for the name of a package file the installation takes (matched
// without regard to case): one of the three executables or the two data files.
bool IsInstalledName(const std::string& name);

// The names of the package files in `temp` that the installation takes: the
// executables that are there, then the data files as the listing names them.
std::vector<std::string> PackageFilesToInstall(Files& files, const std::string& temp);

// The copies the installation makes of the package files `names` (file
// names in `temp`, such as PackageFilesToInstall gives) into `folders` (from
// InstallationFolders) and the database folder `path_db`. An executable goes
// to every folder under its fixed name (the tool's own as "_qdLuLir.exe"), a
// data file to `path_db` under its name as given; other names are left out.
// Does no I/O.
InstallationPlan PlanInstallation(const std::vector<std::string>& names, const std::string& temp,
                                  const std::vector<std::string>& folders,
                                  const std::string& path_db);

class Installation {
 public:
  // Installs `package` into the folders of `found`; the window of `toolkit`
  // handles its events while the files are probed and copied.
  Installation(const Installations& found, const DownloadedPackage& package,
               InstallationReport& report, const Settings& settings, Log& log, Toolkit& toolkit,
               Files& files,
               InUseCheck& in_use, Database& database)
      : found_(found),
        package_(package),
        report_(report),
        settings_(settings),
        log_(log),
        toolkit_(toolkit),
        files_(files),
        in_use_(in_use),
        database_(database) {}

  // True when executables, data files and database were updated; false when
  // the main executable is in use in one of the folders (nothing replaced).
  // Settings the run cannot use throw RunError kErrInvalidSetting before
  // anything is touched (see CheckSettings). Any other failure throws
  // RunError; what was copied before it stays.
  // Never stopped half-way by the window: it runs to its end.
  //
  // Before the lock probe it takes the lock of every installation folder
  // and of the database folder; when another run still holds one after the
  // lock wait, it logs so, sets CartellaOccupata to that folder and returns
  // false with nothing written. A folder without room for what it is to
  // receive stops the run (RunError kErrDiskFull) before anything is
  // written.
  //
  // Before the first copy it writes kFileDatabaseInSospeso beside the run
  // folder, and removes it once the database step succeeded: a failure in
  // between leaves it for the next run of the profile.
  bool FaAggiornamenti();

  void SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

  // What the installation will need of the settings, checked before it
  // replaces anything: PATHDB a complete drive path ("C:\dati\") or a
  // network path that exists as a folder, TIPODB a type with a connection
  // string, and the database file PathDb + NomeDb present. Throws RunError
  // kErrInvalidSetting naming the setting, its value and the cause.
  void CheckSettings();

 private:
  bool ProbeFolder(const std::string& folder);
  bool StaysInUse(const std::string& path);
  // Copies to a new name of this run's own beside `to`; gives that name.
  // `flush` false leaves the copy to FlushToDisk.
  std::string CopyToOwnName(const std::string& from, const std::string& to, bool flush);
  // Copies through a temporary name in the destination folder, renamed over
  // the old file once complete: an interruption leaves the old file or the
  // new one, never half a file.
  void CopyInto(const std::string& from, const std::string& to);
  // The copies in order, each with its log line (if any) before it, while
  // the window stays alive. As CopyInto, but the files for one folder reach
  // the disk together before any of them is renamed into place.
  void CopyAll(const std::vector<FileCopy>& copies);
  // Throws RunError kErrDiskFull when the disk of `folder` lacks room for
  // `needed` bytes and a margin, on top of what earlier folders on the same
  // disk claimed (`claimed`, by disk; the claim is added).
  void CheckFreeSpace(const std::string& folder, uint64_t needed,
                      std::map<std::string, uint64_t>& claimed);

  const Installations& found_;
  const DownloadedPackage& package_;
  InstallationReport& report_;
  const Settings& settings_;
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  InUseCheck& in_use_;
  Database& database_;
  int lock_wait_ms_ = kDefaultLockWaitMs;
};

}  // namespace qd
