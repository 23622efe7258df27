// How a run ends: the outcome, its exit status, and what the window shows
// for it, decided from the stage results alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "update/stage_results.h"

namespace qd {

// What the run ended with; the headless exit status follows it.
enum class Outcome {
  kRunning,          // the sequence has not finished (or the window closed mid-run)
  kUpdated,          // exit status 0
  kNotUpdated,       // 1: the main executable is in use
  kUpdateElsewhere,  // 1: another run held one of the folders past the lock wait
  kNotAvailable,     // 1: the package was not obtained
  kNotNeeded,        // 4: the installations already hold what the package holds
  kClosedEarly,      // 1: the window was closed during the search
  kInterrupted,      // 1: the exit button stopped the download, or the wait for a folder
  kNotFound,         // 2: no installation found
  kFailed,           // 3: a stage failed with an error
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
