#include "update/folder_wait.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "run/run_context.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "update/folder_lease.h"
#include "update/run_waits.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::MemoryLog;

const std::vector<std::string> kFolders = {"C:\\uno\\", "C:\\dati\\"};

class FolderWaitTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  FolderWaitTest() {
    MakeDirs(dir_.Sub("uno"));
    MakeDirs(dir_.Sub("dati"));
  }
  // A wait of up to `wait_ms` for a folder another run holds.
  FolderWait Wait(int wait_ms = kDefaultLockWaitMs, RunState* run = nullptr) {
    RunWaits waits = DefaultRunWaits();
    waits.folder_lock_ms = wait_ms;
    return FolderWait(
        RunContext{settings_, log_, toolkit_, files_, run ? *run : run_, waits, checkpoints_});
  }
  // Whether another run could take the folder's lock now.
  bool Free(const std::string& folder) {
    return files_.Lock(folder + std::string(kFileBlocco), 0) != nullptr;
  }

  Settings settings_;
  MemoryLog log_;
  testing::FakeToolkit toolkit_;
  RunState run_;
  Checkpoints checkpoints_;
};

// The lease is the folders' locks: held while it lives, by whichever value
// it was moved to, and let go when it ends, is assigned over or released.
TEST_F(FolderWaitTest, TheLeaseHoldsTheFoldersForAsLongAsItLives) {
  TakenFolders taken = Wait().Take(kFolders);
  ASSERT_EQ(taken.wait.kind, LockWaitResult::Kind::kTaken);
  EXPECT_FALSE(taken.wait.waited);
  EXPECT_TRUE(taken.lease.Holds(kFolders));
  EXPECT_FALSE(taken.lease.Holds({"C:\\uno\\"}));
  EXPECT_FALSE(taken.lease.Holds({"C:\\dati\\", "C:\\uno\\"}));
  EXPECT_FALSE(Free("C:\\uno\\"));
  EXPECT_FALSE(Free("C:\\dati\\"));

  FolderLease moved = std::move(taken.lease);
  EXPECT_TRUE(taken.lease.Folders().empty());
  EXPECT_FALSE(taken.lease.Holds(kFolders));
  EXPECT_TRUE(moved.Holds(kFolders));
  EXPECT_FALSE(Free("C:\\uno\\"));

  // Assigned another lease: the folders it held go, the new ones stay.
  MakeDirs(dir_.Sub("altro"));
  moved = Wait().Take({"C:\\altro\\"}).lease;
  EXPECT_TRUE(Free("C:\\uno\\"));
  EXPECT_TRUE(Free("C:\\dati\\"));
  EXPECT_FALSE(Free("C:\\altro\\"));
  moved.Release();
  EXPECT_TRUE(moved.Folders().empty());
  EXPECT_TRUE(Free("C:\\altro\\"));

  {
    TakenFolders again = Wait().Take(kFolders);
    EXPECT_FALSE(Free("C:\\dati\\"));
  }
  EXPECT_TRUE(Free("C:\\uno\\"));
  EXPECT_TRUE(Free("C:\\dati\\"));
  EXPECT_TRUE(log_.lines.empty());
}

// While it waits the run may be stopped, whatever phase it was in; the
// phase before it comes back once the wait is over, however it ended, and
// a wait that did not take the folders holds none of them.
TEST_F(FolderWaitTest, TheRunIsStoppableWhileItWaitsAndOnlyThen) {
  struct Case {
    const char* name;
    int wait_ms;
    bool press;      // the exit button pressed during the wait
    bool let_go;     // the other run lets the folder go during the wait
    LockWaitResult::Kind kind;
  } cases[] = {
      {"let go", kDefaultLockWaitMs, false, true, LockWaitResult::Kind::kTaken},
      {"past the wait", 200, false, false, LockWaitResult::Kind::kTimedOut},
      {"exit button", kDefaultLockWaitMs, true, false, LockWaitResult::Kind::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run;
    run.phase = RunPhase::kPastNoReturn;
    auto other = files_.Lock("C:\\dati\\" + std::string(kFileBlocco), 0);
    ASSERT_TRUE(other);
    std::set<RunPhase> phases;
    std::set<std::string> notices;
    int turns = 0;
    toolkit_.on_do_events = [&] {
      phases.insert(run.phase);
      notices.insert(run.animation.Avviso);
      if (++turns < 3) return;
      if (c.let_go) other.reset();
      if (c.press) run.exit.Press();
    };
    TakenFolders taken = Wait(c.wait_ms, &run).Take(kFolders);
    toolkit_.on_do_events = nullptr;
    EXPECT_EQ(taken.wait.kind, c.kind);
    EXPECT_TRUE(taken.wait.waited);
    EXPECT_EQ(phases, std::set<RunPhase>{RunPhase::kStoppable});
    EXPECT_TRUE(notices.count(
        "In attesa: un'altra postazione sta aggiornando la cartella C:\\dati\\"));
    EXPECT_EQ(run.phase, RunPhase::kPastNoReturn);
    EXPECT_EQ(run.animation.Avviso, "");
    EXPECT_EQ(taken.lease.Holds(kFolders), c.kind == LockWaitResult::Kind::kTaken);
    other.reset();
    if (c.kind != LockWaitResult::Kind::kTaken) {
      EXPECT_TRUE(Free("C:\\uno\\"));
    }
  }
}

}  // namespace
}  // namespace qd
