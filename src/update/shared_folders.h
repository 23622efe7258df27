// What keeps runs of the tool apart when they share folders: another
// workstation updating the same installation folder, another profile on this
// machine, another run from the same profile. Each folder a run writes into is
// locked for the run; every temporary file has a name of its own; each run
// folder under the profile holds a lock that tells a live run's folder from
// one left behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/run_log.h"

namespace qd {

// The lock file of an installation or database folder, and of the profile's
// "QDtemp" folder, held while a run writes there. Removed when released; one
// left by a run that was killed is taken over.
inline constexpr char kFileBlocco[] = "qdLuLir.lock";
// The lock file of a run folder, held from its creation to its removal. A
// folder holding it is a run folder: the drive search never enters one.
inline constexpr char kFileBloccoEsecuzione[] = "qdLuLir-esecuzione.lock";
// Temporary files end with this suffix, after a part unique to the run.
inline constexpr char kSuffissoTemporaneo[] = ".qdlulir-nuovo";

// How long a run waits for another run's lock before it gives up: the
// milliseconds in QDLULIR_LOCK_WAIT_MS when set, else 20 seconds.
inline constexpr char kLockWaitVariable[] = "QDLULIR_LOCK_WAIT_MS";
inline constexpr int kDefaultLockWaitMs = 20000;
int LockWaitMs(Process& process);

// A new temporary name beside `target`: target + "." + a part unique to this
// run and call + kSuffissoTemporaneo. Does no I/O.
std::string TempNameFor(const std::string& target);
// True for a name that TempNameFor gives (in any run).
bool IsTempName(const std::string& name);
// Deletes the temporary files in `folder` (with its "\") that runs ended
// abnormally left there. Only for a folder whose lock this run holds.
void RemoveLeftoverTemps(Files& files, Log& log, const std::string& folder);

// The locks of a set of folders, taken all together or not at all.
class FolderLocks {
 public:
  // Takes the lock of every folder (each with its "\"; the same folder
  // written twice is locked once). While one is held elsewhere, this run
  // holds none and tries again, up to `wait_ms` in all: two runs that list
  // the folders in different orders never wait for each other. Empty text
  // when all are taken; otherwise the folder still held, and none is held.
  // Throws RunError when a lock file cannot be made.
  std::string TakeAll(Files& files, const std::vector<std::string>& folders, int wait_ms);
  void ReleaseAll() { held_.clear(); }

 private:
  std::vector<std::unique_ptr<FileLock>> held_;
};

}  // namespace qd
