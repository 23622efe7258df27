// Blocking work (a transfer, an extraction, a file copy) done while the
// window stays alive: the work runs on a thread of its own and the window's
// thread handles the window's events meanwhile, so the status line animates
// and the exit button answers.
#pragma once

#include <chrono>
#include <functional>

#include "platform/toolkit.h"

namespace qd {

// How often the window's thread handles events while the work runs.
inline constexpr std::chrono::milliseconds kPumpSpacing{50};

// Runs `work` on another thread and returns when it has ended, rethrowing
// what it threw. Until then this thread calls `each_turn` (when given) and
// then toolkit.DoEvents() every kPumpSpacing at most, and once more after
// the work ended. `work` must leave the toolkit, the run log and the run's
// state alone: event handlers use them on this thread meanwhile. It hands
// results back through what it captures, read after the return, or through
// atomics that `each_turn` reads.
void RunWithWindowAlive(Toolkit& toolkit, const std::function<void()>& work,
                        const std::function<void()>& each_turn = {});

}  // namespace qd
