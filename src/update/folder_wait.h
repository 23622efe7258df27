// The wait for the installation and database folders another run holds, and
// the look at what those folders hold once this run has them: the records
// the runs before it left there (folder_record.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/toolkit.h"
#include "run/run_context.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "update/folder_lease.h"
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

// How a wait for a set of folders ended: with their lease when it took
// them (wait.kind kTaken), else with nothing held.
struct TakenFolders {
  LockWaitResult wait;
  FolderLease lease;
};

// How the look at the folders before a package is unpacked ended.
struct BeforeUnpacking {
  enum class Kind {
    // The package is to be unpacked, with the folders' `lease` unless they
    // could not be taken (the installation meets that again).
    kUnpack,
    kBusy,     // another run held `busy` past the wait (logged): no lock is held
    kStopped,  // the exit button ended the wait (logged): no lock is held
  };
  Kind kind = Kind::kUnpack;
  std::string busy;
  FolderLease lease;
  // The folders were taken after a wait for another run: what that run left
  // in them is looked at once the package is unpacked (FoundCurrent).
  bool waited = false;
};
// Window's thread only: the wait runs on a worker while the window handles
// its events.
class FolderWait {
 public:
  // Waits up to run.waits.folder_lock_ms. While it waits, the run's phase
  // is kStoppable, the animation shows the wait under the stage text
  // (Avviso) and the exit button ends it.
  explicit FolderWait(const RunContext& run) : run_(run) {}

  // Takes the lock of every folder of `folders` (FolderLocks). While another
  // run holds one, it waits as long as that run holds it, up to the lock
  // wait, with the window alive: each folder waited for is logged once and
  // shown under the stage text, and the wait's length once it is over. Past
  // the wait it logs so and ends kTimedOut with that folder; stopped by the
  // exit button, it logs so and ends kStopped; either way it holds nothing.
  // Once taken, an installation a killed run left in them is brought back
  // to one state (RecoverInstallations), the temporary files that runs
  // ended abnormally left in the folders are removed, and the lease holds
  // them. Throws RunError when a lock file cannot be made or a killed
  // installation cannot be brought back (nothing held then).
  TakenFolders Take(const std::vector<std::string>& folders);

  // Before the package is unpacked: `listed` is what its directory lists
  // (PackageUnpacker::Listing; nothing when it could not be listed), the
  // run folder `source` holds it, and `folders` are the installation
  // folders. Takes the locks of those folders and of the database folder as
  // Take does, so that a run waits for another run's installation before it
  // unpacks the package. A package that cannot be listed, or settings the
  // installation would refuse, take nothing: kUnpack.
  BeforeUnpacking BeforeUnpack(const std::optional<std::vector<PackageFile>>& listed,
                               const std::string& source, const std::vector<std::string>& folders);

  // Once the package is unpacked, in a run that waited for another run
  // (BeforeUnpacking::waited) and holds the folders of `plan` under
  // `lease`: the folders' records are read before anything else. When the
  // database folder's record names this very package (every file as `plan`
  // lists it: name, size, CRC-32 and the SHA-256 of the bytes unpacked from
  // the verified package, never what the record says of them alone) and
  // LookAgain finds it installed everywhere, with the database step done,
  // FoundInFolders logs it and keeps the profile's records, the lease lets
  // the folders go, and the result is true. False otherwise, the lease
  // kept. Never throws.
  bool FoundCurrent(const InstallationPlan& plan, FolderLease& lease, ProfileRecords& records);

 private:
  // The locks taken on a worker, each folder waited for shown as it comes.
  LockWaitResult TakeLocks(const std::vector<std::string>& folders, FolderLocks& locks);

  RunContext run_;
};

// The installation folders of `plan` and its database folder, in the order
// their locks are taken.
std::vector<std::string> LockedFolders(const InstallationPlan& plan);

}  // namespace qd
