// How long a run waits, as the environment may shorten it
// (QDLULIR_LOCK_WAIT_MS, QDLULIR_RETRY_PAUSE_MS, QDLULIR_OFFICE_STALL_MS).
#pragma once

#include "platform/process.h"
#include "run/run_context.h"

namespace qd {

// The waits of a run started with the environment of `process`.
RunWaits RunWaitsFrom(Process& process);
// The waits of a run whose environment names none.
RunWaits DefaultRunWaits();

}  // namespace qd
