// For tests only: the checkpoints of a run marked in a folder, where a test
// sees the run reach them and lets it go on.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "run/run_context.h"
#include "run/run_state.h"

namespace qd {

// Names the folder of the marks; without it the run passes its checkpoints.
inline constexpr char kTestPausesVariable[] = "QDLULIR_TEST_PAUSES";
inline constexpr char kStopAtStep[] = "ferma-al-passo-";

// At each checkpoint it puts a file named after the point in its folder
// ("prima-estrazione", "dopo-estrazione") and returns once the file is gone
// or the exit button was pressed, the window alive meanwhile. Of the steps
// of an installation ("passo-installazione"), only the n-th, where the
// folder holds kStopAtStep + n.
class MarkedCheckpoints final : public Checkpoints {
 public:
  MarkedCheckpoints(Files& files, Toolkit& toolkit, const ExitRequest& exit, std::string folder)
      : files_(files), toolkit_(toolkit), exit_(exit), folder_(std::move(folder)) {}
  void Reached(Checkpoint point) override;

 private:
  Files& files_;
  Toolkit& toolkit_;
  const ExitRequest& exit_;
  std::string folder_;
  int installation_steps_ = 0;
};

// The checkpoints of a run started with the environment of `process`:
// MarkedCheckpoints when kTestPausesVariable names a folder, else ones the
// run passes.
std::unique_ptr<Checkpoints> CheckpointsFor(Process& process, Files& files, Toolkit& toolkit,
                                            const ExitRequest& exit);

// The name of the mark of `point`.
const char* MarkName(Checkpoint point);

}  // namespace qd
