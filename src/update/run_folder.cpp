#include "update/run_folder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/run_error.h"
#include "update/clean_up.h"
#include "update/shared_folders.h"
#include "update/window_pump.h"

namespace qd {
namespace {

// Run folders tried after the plain stamp before the creation is left to fail.
constexpr int kMaxRunFolderSuffix = 1000;
// The longest wait for the base's lock between two looks at the stop.
constexpr int64_t kStopSpacingMs = 100;
constexpr char kLogTempNonRimossa[] = "Impossibile rimuovere la cartella temporanea: ";

}  // namespace

std::string RunStamp(Clock& clock) {
  std::string stamp = std::to_string(clock.Now().year);
  stamp += std::to_string(clock.Now().month);
  stamp += std::to_string(clock.Now().day);
  stamp += std::to_string(clock.Now().hour);
  stamp += std::to_string(clock.Now().minute);
  stamp += std::to_string(clock.Now().second);
  return stamp;
}

bool IsRunFolderName(const std::string& name) {
  // The stamp's digits, then optionally "_" and the suffix's digits.
  size_t digits = name.find_first_not_of("0123456789");
  if (name.empty() || digits == 0) return false;
  if (digits == std::string::npos) return true;
  if (name[digits] != '_' || digits + 1 == name.size()) return false;
  return name.find_first_not_of("0123456789", digits + 1) == std::string::npos;
}

std::string BesideRunFolder(const std::string& run_folder, const std::string& name) {
  const size_t separator = run_folder.find_last_of('\\');
  return JoinPath(separator == std::string::npos ? std::string() : run_folder.substr(0, separator),
                  name);
}

std::string RunFolder::Beside(const std::string& name) const { return BesideRunFolder(path_, name); }

void RunFolder::RemoveStale(const std::string& base) {
  std::vector<std::string> stale;
  {
    auto listing = files_.List(JoinPath(base, "*.*"), kAttrDirectory | kAttrHidden | kAttrSystem);
    DirEntry entry;
    while (listing->Next(entry)) {
      const bool folder = (entry.attributes & kAttrDirectory) != 0 &&
                          (entry.attributes & kAttrReparsePoint) == 0;
      if (!folder || !IsRunFolderName(entry.name)) continue;
      const std::string path = JoinPath(base, entry.name);
      if (!files_.LockHeld(JoinPath(path, kFileBloccoEsecuzione))) stale.push_back(path);
    }
  }
  // One that stays is tried again by a later run; it is never searched meanwhile.
  for (const std::string& path : stale) BestEffort(log_, path, [&] { RemoveTree(files_, path); });
}

bool RunFolder::Create(const std::string& base, const std::string& stamp, int lock_wait_ms,
                       const std::function<bool()>& stopped) {
  if (!PathExists(files_, base)) {
    try {
      files_.CreateFolder(base);
    } catch (const RunError&) {
      // Another run of this profile may just have made it.
      if (!PathExists(files_, base)) throw;
    }
  }
  // Creation and the removal of stale folders happen under the lock of the
  // base folder, so a folder is never taken for stale between its creation
  // and the moment its run holds its lock.
  std::unique_ptr<FileLock> base_lock;
  bool stop = false;
  RunWithWindowAlive(toolkit_, [&] {
    // In short tries, so that the exit button ends the wait.
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(lock_wait_ms);
    for (;;) {
      const int64_t left = std::chrono::duration_cast<milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
      base_lock = files_.Lock(JoinPath(base, kFileBlocco),
                              static_cast<int>(std::clamp<int64_t>(left, 0, kStopSpacingMs)));
      if (base_lock || left <= 0) return;
      if (stopped && stopped()) {
        stop = true;
        return;
      }
    }
  });
  if (stop) return false;
  if (!base_lock)
    throw RunError(kErrPermission, "Cartella temporanea occupata da un'altra esecuzione: " + base);
  RemoveStale(base);
  MakeOwn(base, stamp);
  return true;
}

// Unpadded stamps of different moments can coincide, another run of this
// profile may have started in the same second, and a run that ended
// abnormally may have left its folder: a name that exists when the creation
// fails is passed over for the next suffix.
void RunFolder::MakeOwn(const std::string& base, const std::string& stamp) {
  for (int suffix = 1;; ++suffix) {
    std::string name = stamp;
    if (suffix > 1) {
      name += '_';
      name += std::to_string(suffix);
    }
    const std::string folder = JoinPath(base, name);
    try {
      files_.CreateFolder(folder);
    } catch (const RunError&) {
      if (suffix < kMaxRunFolderSuffix && PathExists(files_, folder)) continue;
      throw;
    }
    std::unique_ptr<FileLock> lock = files_.Lock(JoinPath(folder, kFileBloccoEsecuzione), 0);
    if (!lock) throw RunError(kErrPermission, "Impossibile bloccare la cartella " + folder);
    lock_ = std::move(lock);
    path_ = folder;
    return;
  }
}

void RunFolder::Remove() {
  if (path_.empty()) return;
  try {
    // Everything goes, hidden files and sub-folders too; the run's lock
    // last, so the folder is never seen without it while it still holds
    // anything.
    EmptyFolder(files_, path_, kFileBloccoEsecuzione);
    lock_.reset();
    files_.RemoveFolder(path_);
  } catch (const RunError& error) {
    // Another run may have removed the emptied folder first.
    if (PathExists(files_, path_))
      log_.ScriviLog(kLogTempNonRimossa + path_ + " - " + error.Describe());
  }
  lock_.reset();
}

}  // namespace qd
