// What every stage of a run works with, made once before the stages and
// handed to each of them at construction: the run's settings, log, window
// and files, its shared state, how long it waits, and its checkpoints.
#pragma once

#include <chrono>

#include "platform/files.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"

namespace qd {

// The points of a run where a test may hold it.
enum class Checkpoint {
  kBeforeUnpacking,  // the package passed its checks, nothing unpacked yet
  kAfterUnpacking,   // the package unpacked (or refused), nothing installed yet
  // Before each step of an installation that its undo must survive: each
  // journal written, each file renamed, the database step, the commit. On
  // the thread that takes the step (a worker, for the copies' renames).
  kInstallationStep,
};

// What a run does at its checkpoints: by default it passes them.
class Checkpoints {
 public:
  virtual ~Checkpoints() = default;
  // Called on the window's thread when the run reaches `point` (but see
  // kInstallationStep); returns when the run may go on.
  virtual void Reached(Checkpoint /*point*/) {}
};

// How long a run waits.
struct RunWaits {
  // For an installation or database folder that another run holds.
  int folder_lock_ms = 0;
  // For the lock of the folder that holds the run folders.
  int run_folder_lock_ms = 0;
  // Before a transfer that broke off is asked again; doubled each time.
  std::chrono::milliseconds first_retry_pause{0};
  // How long another workstation's download for the office may stand still
  // before the runs waiting for it download themselves.
  int office_stall_ms = 0;
};

struct RunContext {
  const Settings& settings;
  Log& log;
  Toolkit& toolkit;
  Files& files;
  // Shared with the window: the exit button, the animation, the run's phase.
  RunState& state;
  RunWaits waits;
  Checkpoints& checkpoints;
};

}  // namespace qd
