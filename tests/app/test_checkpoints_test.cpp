#include "app/test_checkpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"

namespace qd {
namespace {

using testing::NativeExists;

class TestCheckpointsTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  testing::FakeProcess process_;
  testing::FakeToolkit toolkit_;
  ExitRequest exit_;
};

// Without the variable the run passes its checkpoints and marks nothing.
TEST_F(TestCheckpointsTest, WithoutTheFolderTheRunPassesItsCheckpoints) {
  std::unique_ptr<Checkpoints> checkpoints = CheckpointsFor(process_, files_, toolkit_, exit_);
  EXPECT_EQ(dynamic_cast<MarkedCheckpoints*>(checkpoints.get()), nullptr);
  checkpoints->Reached(Checkpoint::kBeforeUnpacking);
  checkpoints->Reached(Checkpoint::kAfterUnpacking);
  EXPECT_EQ(toolkit_.do_events_calls, 0);
}

// With it, each checkpoint leaves its mark in the folder and holds the run,
// the window alive, until the mark is gone or the exit button is pressed.
TEST_F(TestCheckpointsTest, AMarkHoldsTheRunUntilItIsGoneOrTheExitButton) {
  testing::MakeDirs(dir_.Sub("segni"));
  process_.environment[kTestPausesVariable] = "C:\\segni";
  std::unique_ptr<Checkpoints> checkpoints = CheckpointsFor(process_, files_, toolkit_, exit_);
  struct Case {
    Checkpoint point;
    const char* mark;
    bool press;  // ended by the exit button, else by the mark's removal
  } cases[] = {
      {Checkpoint::kBeforeUnpacking, "prima-estrazione", false},
      {Checkpoint::kAfterUnpacking, "dopo-estrazione", false},
      {Checkpoint::kAfterUnpacking, "dopo-estrazione", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    const std::string mark = dir_.Sub(std::string("segni/") + c.mark);
    bool seen = false;
    int turns = 0;
    toolkit_.on_do_events = [&] {
      seen |= NativeExists(mark);
      if (++turns < 3) return;
      if (c.press) {
        exit_.Press();
      } else {
        std::remove(mark.c_str());
      }
    };
    checkpoints->Reached(c.point);
    toolkit_.on_do_events = nullptr;
    EXPECT_TRUE(seen);
    EXPECT_GE(turns, 3);
    EXPECT_EQ(NativeExists(mark), c.press);
    std::remove(mark.c_str());
  }
}

}  // namespace
}  // namespace qd
