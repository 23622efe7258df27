#include "update/window_pump.h"

#include <future>

namespace qd {

void RunWithWindowAlive(Toolkit& toolkit, const std::function<void()>& work,
                        const std::function<void()>& each_turn) {
  // The future's destructor waits for the work, so a handler that throws
  // here never leaves the work running on what this frame owns.
  std::future<void> done = std::async(std::launch::async, work);
  for (;;) {
    const bool finished = done.wait_for(kPumpSpacing) == std::future_status::ready;
    if (each_turn) each_turn();
    toolkit.DoEvents();
    if (finished) break;
  }
  done.get();
}

}  // namespace qd
