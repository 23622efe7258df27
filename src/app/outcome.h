// How a run ends: the outcome, its exit status, and what the window shows
// for it, decided from the stage results alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "update/stage_results.h"

namespace qd {

// What the run ended with; the exit status follows it, one per course an
// administrator's script takes (docs/deploying.md lists them).
enum class Outcome {
  kRunning,          // 3: the sequence has not finished (or the window closed mid-run)
  kUpdated,          // 0: every installation holds the package
  kNotUpdated,       // 1: the main executable is in use
  kUpdateElsewhere,  // 1: another run held one of the folders past the lock wait
  kNotFound,         // 2: no installation found
  kFailed,           // 3: a stage failed with an error
  kNotNeeded,        // 4: the installations already hold what the package holds
  kNotAvailable,     // 5: nothing usable came from the server (its answer, the network)
  kRefused,          // 6: the package came and was refused: signature, content, older release
  kClosedEarly,      // 7: the window was closed during the search
  kInterrupted,      // 7: the exit button (or SIGTERM) stopped the download, a wait or the probe
};

// The exit statuses, by name, for the code and the tests that speak of them.
enum ExitStatus : int {
  kExitUpdated = 0,
  kExitInUse = 1,
  kExitNotFound = 2,
  kExitFailed = 3,
  kExitNotNeeded = 4,
  kExitNotAvailable = 5,
  kExitRefused = 6,
  kExitStopped = 7,
  // The command line was not understood (an option the program does not
  // have): nothing was started, no log written.
  kExitUsage = 64,
};
int ExitStatusOf(Outcome outcome);

// What the window shows at the end of a run whose download stage returned:
// a message box first when `box` is not empty, then `status` on L_stato.
struct Conclusion {
  Conclusion(Outcome outcome_, std::string status_, std::string box_ = {},
             std::string box_title_ = {}, int box_style_ = 0)
      : outcome(outcome_),
        status(std::move(status_)),
        box(std::move(box_)),
        box_title(std::move(box_title_)),
        box_style(box_style_) {}
  Outcome outcome = Outcome::kRunning;
  std::string status;
  std::string box;
  std::string box_title;
  int box_style = 0;
};

// The end of a run from the results of its stages: `installation` is there
// when the download obtained a package and the installation ran;
// `in_cartella_prog` tells whether the tool runs from an installation
// folder.
Conclusion Conclude(const DownloadResult& download,
                    const std::optional<InstallationResult>& installation, bool in_cartella_prog);

}  // namespace qd
