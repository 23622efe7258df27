/*
 * Runs clean-up steps whose failure must not stop the run. BestEffort turns a RunError into a log
 * line naming the step, DeleteBestEffort wraps a delete in it, and OpenOwnSettingAside removes an
 * entry OpenOwn refuses and then treats it as absent.
 */
#include "update/clean_up.h"

#include "platform/run_error.h"

namespace qd {
namespace {

constexpr char kLogPuliziaNonRiuscita[] = "Pulizia non riuscita: ";

}  // namespace

bool BestEffort(Log& log, const std::string& what, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const RunError& error) {
    log.ScriviLog(kLogPuliziaNonRiuscita + what + " - " + error.Describe());
    return false;
  }
}

void DeleteBestEffort(Files& files, Log& log, const std::string& path) {
  BestEffort(log, path, [&] {
    // A path with nothing at it is skipped, so it leaves no log line.
    if (PathExists(files, path)) files.Delete(path);
  });
}

std::unique_ptr<OwnFile> OpenOwnSettingAside(Files& files, Log& log, const std::string& path,
                                             OwnOpen how) {
  try {
    return files.OpenOwn(path, how);
  } catch (const NotOwnFile& refused) {
    log.ScriviLog(kLogMessoDaParte + refused.Why() + " - " + path);
    files.Delete(path);
  }
  // The refused entry is gone by now, so kRead returns nullptr, and the writing modes open again
  // to get a new file. A RunError from this second open reaches the caller.
  return how == OwnOpen::kRead ? nullptr : files.OpenOwn(path, how);
}

}  // namespace qd
