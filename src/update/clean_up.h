// Clean-up that may fail without stopping the run (a temporary file, a
// leftover of another run): a failure leaves a line in the log and the run
// goes on. Window's thread only, as it writes the log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/files.h"
#include "support/run_log.h"

namespace qd {

// Runs `work`; a RunError it throws is logged, naming `what`, and swallowed.
// True when it ran through.
bool BestEffort(Log& log, const std::string& what, const std::function<void()>& work);

// Deletes the file `path` when there is one; a failure is logged.
void DeleteBestEffort(Files& files, Log& log, const std::string& path);

// Files::OpenOwn, with an entry that is not a plain file of the tool's own
// set aside: logged with its name, removed (the entry itself, never what a
// link leads to) and taken as absent: nothing for kRead, a new file for
// the writing ways. A RunError of the opening (or of a removal that fails)
// reaches the caller.
std::unique_ptr<OwnFile> OpenOwnSettingAside(Files& files, Log& log, const std::string& path,
                                             OwnOpen how);

}  // namespace qd
