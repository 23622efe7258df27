/*
 * Gathers a run's waits from its environment, or takes every default when none is named.
 */
#include "update/run_waits.h"

#include "update/office_folder.h"
#include "update/shared_folders.h"
#include "update/transfer.h"

namespace qd {

RunWaits RunWaitsFrom(Process& process) {
  RunWaits waits;
  waits.folder_lock_ms = LockWaitMs(process);
  // Reads the same QDLULIR_LOCK_WAIT_MS as the folder wait; only the fallback, used when it is
  // unset or unreadable, differs.
  waits.run_folder_lock_ms = LockWaitMs(process, kDefaultBaseLockWaitMs);
  waits.first_retry_pause = FirstPauseFrom(process.Environment(kRetryPauseVariable));
  waits.office_stall_ms = OfficeStallMs(process);
  return waits;
}

RunWaits DefaultRunWaits() {
  RunWaits waits;
  waits.folder_lock_ms = kDefaultLockWaitMs;
  waits.run_folder_lock_ms = kDefaultBaseLockWaitMs;
  waits.first_retry_pause = FirstPauseFrom("");
  waits.office_stall_ms = kDefaultOfficeStallMs;
  return waits;
}

}  // namespace qd
