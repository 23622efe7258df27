// The wait for the installation and database folders another run holds, and
// the look at what those folders hold once this run has them: the records
// the runs before it left there (folder_record.h).
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "update/installation_plan.h"
#include "update/profile_records.h"
#include "update/shared_folders.h"
#include "update/stage_results.h"

namespace qd {

// What a plan still has to do in the folders, as their records show it.
struct FolderNeeds {
  // The copies still to make: the executables for each of plan.folders,
  // the data files.
  std::vector<std::vector<FileCopy>> executables;
  std::vector<FileCopy> data_files;
  // The destinations found as the run that installed them recorded.
  std::vector<std::string> in_place;
  // The databases whose step ended for this package, and whether the
  // database `database` is one of them.
  std::vector<std::string> databases;
  bool database_done = false;

  // No copy is left and the database step is done.
  bool Nothing() const;
};

// Reads the records of `folders` (the plan's, locked by this run): what
// `plan` still has to do there for the database `database`. Never throws.
FolderNeeds LookAgain(Files& files, const InstallationPlan& plan,
                      const std::vector<std::string>& folders, const std::string& database);

// The installation's result for what `needs` found: each installation folder
// and the database folder, with whether it needs anything. Logs each folder
// found current and a database step found done (the profile's pending mark
// then goes: another run ended it); when nothing is needed at all, logs so
// and records the installation in the profile (`records`).
InstallationResult FoundInFolders(Log& log, ProfileRecords& records, const Settings& settings,
                                  const InstallationPlan& plan, const FolderNeeds& needs);

// Window's thread only: the wait runs on a worker while the window handles
// its events.
class FolderWait {
 public:
  // While it waits, `animation` shows it under the stage text (Avviso) and
  // `exit` ends the wait.
  FolderWait(Log& log, Toolkit& toolkit, Files& files, const ExitRequest& exit,
             StageAnimation& animation)
      : log_(log), toolkit_(toolkit), files_(files), exit_(exit), animation_(animation) {}

  // Takes the lock of every folder of `folders` (FolderLocks). While another
  // run holds one, it waits as long as that run holds it, up to the lock
  // wait, with the window alive: each folder waited for is logged once and
  // shown under the stage text, and the wait's length once it is over. Past
  // the wait it logs so and returns kTimedOut with that folder; stopped by
  // the exit button, it logs so and returns kStopped; either way it holds
  // nothing. Once taken, the temporary files that runs ended abnormally
  // left in the folders are removed. Throws RunError when a lock file
  // cannot be made.
  LockWaitResult Take(const std::vector<std::string>& folders);
  void Release() { locks_.ReleaseAll(); }

  void SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

 private:
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  const ExitRequest& exit_;
  StageAnimation& animation_;
  FolderLocks locks_;
  int lock_wait_ms_ = kDefaultLockWaitMs;
};

}  // namespace qd
