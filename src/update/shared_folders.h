// What keeps runs of the tool apart when they share folders: another
// workstation updating the same installation folder, another profile on this
// machine, another run from the same profile. Each folder a run writes into is
// locked for the run; every temporary file has a name of its own; each run
// folder under the profile holds a lock that tells a live run's folder from
// one left behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
// milliseconds in QDLULIR_LOCK_WAIT_MS when set, else `default_ms`. A run
// waits for an installation or database folder as long as the run holding
// it lives, up to kDefaultLockWaitMs (ten minutes: a holder that never ends);
// for the profile's "QDtemp", held for a moment only, kDefaultBaseLockWaitMs.
inline constexpr char kLockWaitVariable[] = "QDLULIR_LOCK_WAIT_MS";
inline constexpr int kDefaultLockWaitMs = 10 * 60 * 1000;
inline constexpr int kDefaultBaseLockWaitMs = 20000;
int LockWaitMs(Process& process, int default_ms = kDefaultLockWaitMs);

// A new temporary name beside `target`: target + "." + a part unique to this
// run and call + kSuffissoTemporaneo. Does no I/O.
std::string TempNameFor(const std::string& target);
// True for a name that TempNameFor gives (in any run).
bool IsTempName(const std::string& name);
// Deletes the temporary files in `folder` (with its "\") that runs ended
// abnormally left there. Only for a folder whose lock this run holds.
void RemoveLeftoverTemps(Files& files, Log& log, const std::string& folder);

// The folder a wait for locks is held up by: set by the thread that waits,
// read by the window's thread meanwhile.
class WaitingFor {
 public:
  void Set(const std::string& folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    folder_ = folder;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return folder_;
  }

 private:
  mutable std::mutex mutex_;
  std::string folder_;
};

// How a wait for a set of folders' locks ended.
struct LockWaitResult {
  enum class Kind {
    kTaken,     // every lock is held
    kTimedOut,  // `busy` was still held when the wait ran out: none is held
    kStopped,   // asked to stop while `busy` was held: none is held
  };
  Kind kind = Kind::kTaken;
  std::string busy;
  // Another run held one of the folders at some point of the wait.
  bool waited = false;
};

// The locks of a set of folders, taken all together or not at all.
class FolderLocks {
 public:
  // Takes the lock of every folder (each with its "\"; the same folder
  // written twice is locked once). While one is held elsewhere, this run
  // holds none and tries again as long as it is held, up to `wait_ms` in
  // all: two runs that list the folders in different orders never wait for
  // each other. `stop` (from this thread) ends the wait between tries;
  // `waiting` learns the folder waited for ("" once all are taken). Throws
  // RunError when a lock file cannot be made.
  LockWaitResult TakeAll(Files& files, const std::vector<std::string>& folders, int wait_ms,
                         const std::function<bool()>& stop = {}, WaitingFor* waiting = nullptr);
  void ReleaseAll() { held_.clear(); }

 private:
  std::vector<std::unique_ptr<FileLock>> held_;
};

}  // namespace qd
