// Clean-up that may fail without stopping the run (a temporary file, a
// leftover of another run): a failure leaves a line in the log and the run
// goes on. Window's thread only, as it writes the log.
#pragma once

#include <functional>
#include <string>

#include "platform/files.h"
#include "support/run_log.h"

namespace qd {

// Runs `work`; a RunError it throws is logged, naming `what`, and swallowed.
// True when it ran through.
bool BestEffort(Log& log, const std::string& what, const std::function<void()>& work);

// Deletes the file `path` when there is one; a failure is logged.
void DeleteBestEffort(Files& files, Log& log, const std::string& path);

}  // namespace qd
