#include "app/test_checkpoints.h"

#include <chrono>
#include <thread>

#include "platform/text.h"
#include "update/window_pump.h"

namespace qd {

const char* MarkName(Checkpoint point) {
  switch (point) {
    case Checkpoint::kBeforeUnpacking:
      return "prima-estrazione";
    case Checkpoint::kAfterUnpacking:
      return "dopo-estrazione";
    case Checkpoint::kInstallationStep:
      return "passo-installazione";
  }
  return "";
}

void MarkedCheckpoints::Reached(Checkpoint point) {
  // Far too many to hold the run at each: only at the step whose number a
  // file "ferma-al-passo-<n>" in the folder names.
  if (point == Checkpoint::kInstallationStep &&
      !PathExists(files_, JoinPath(folder_, kStopAtStep + std::to_string(++installation_steps_))))
    return;
  const std::string mark = JoinPath(folder_, MarkName(point));
  files_.CreateNew(mark);
  auto wait = [&] {
    while (PathExists(files_, mark) && !exit_.Requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // An installation's steps are taken on a worker while the window is kept
  // alive already.
  if (point == Checkpoint::kInstallationStep) {
    wait();
  } else {
    RunWithWindowAlive(toolkit_, wait);
  }
}

std::unique_ptr<Checkpoints> CheckpointsFor(Process& process, Files& files, Toolkit& toolkit,
                                            const ExitRequest& exit) {
  const std::string folder = process.Environment(kTestPausesVariable);
  if (folder.empty()) return std::make_unique<Checkpoints>();
  return std::make_unique<MarkedCheckpoints>(files, toolkit, exit, folder);
}

}  // namespace qd
