// The run's own folder under the profile's "QDtemp": made at the start of
// the download, it holds the package and its unpacked files, and goes whole
// at the end of the run. It holds the run's lock from its creation to its
// removal, which tells a live run's folder from one left behind.
#pragma once

#include <memory>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "support/run_log.h"

namespace qd {

// Year, month, day, hour, minute and second as plain decimals run together
// ("2026127105" + "9" for 7 December 2026 10:05:09), each from its own
// reading of the clock.
std::string RunStamp(Clock& clock);

// A name a run folder gets: the stamp's digits, with "_" and a number when
// the stamp was taken.
bool IsRunFolderName(const std::string& name);

// Window's thread only: it logs and keeps the window alive while it waits.
class RunFolder {
 public:
  RunFolder(Files& files, Toolkit& toolkit, Log& log) : files_(files), toolkit_(toolkit), log_(log) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // Makes `base` (USERPROFILE + "\QDtemp") when it is missing; under its
  // lock (waited for up to `lock_wait_ms`) removes the run folders there
  // that no live run holds, creates base + "\" + stamp (with a suffix "_2",
  // "_3", ... when that name is taken) and takes its lock; only then does
  // Path() name it. `stopped`, when given, is asked at least every 100 ms
  // while the lock is waited for: true ends the wait, and Create returns
  // false with no run folder made. Throws RunError when a folder cannot be
  // made or locked.
  bool Create(const std::string& base, const std::string& stamp, int lock_wait_ms,
              const std::function<bool()>& stopped = {});

  // The folder, no final "\"; "" until Create made it.
  const std::string& Path() const { return path_; }
  // The file `name` in the folder that holds the run folders ("QDtemp").
  std::string Beside(const std::string& name) const;

  // Removes the folder whole (hidden files and sub-folders too), its lock
  // last. A folder that stays is logged. Does nothing before Create.
  void Remove();

 private:
  // Makes the run's own folder under `base`, named for `stamp`, and takes
  // its lock; called under the lock of `base`.
  void MakeOwn(const std::string& base, const std::string& stamp);
  void RemoveStale(const std::string& base);

  Files& files_;
  Toolkit& toolkit_;
  Log& log_;
  std::string path_;
  std::unique_ptr<FileLock> lock_;
};

// The file `name` in the folder that holds the run folder `run_folder`.
std::string BesideRunFolder(const std::string& run_folder, const std::string& name);

}  // namespace qd
