/*
 * Checks the helpers that runs use to share folders. It covers per-run temporary names, the lock
 * wait read from the environment and removal of leftover temporaries. It also covers FolderLocks,
 * which takes a lock file in several folders all together or holds none, and BestEffort clean-up,
 * which logs a failure and goes on. The FolderLocks tests use a real temporary directory mapped to
 * drive C through a DriveTable, with PosixFiles over it. They play another run by taking a
 * folder's lock themselves with a zero wait.
 */
#include "update/shared_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"
#include "update/clean_up.h"

namespace qd {
namespace {

using testing::NativeExists;
using testing::TempDir;
using testing::WriteFile;

TEST(SharedFoldersTest, TemporaryNamesAreTheRunsOwn) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    // Each name is the given path, a dot, then a part of the run's own; the set of 100 proves 100
    // calls gave no repeat.
    std::string name = TempNameFor("C:\\app\\VUVidedi.exe");
    EXPECT_EQ(name.rfind("C:\\app\\VUVidedi.exe.", 0), 0u) << name;
    EXPECT_TRUE(IsTempName(name)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 100u);
  // The suffix is matched whatever its case, but only after the original name and a dot; the bare
  // suffix used as a name stem is not a temporary name.
  EXPECT_TRUE(IsTempName("VUVidedi.exe.QDLULIR-NUOVO"));
  EXPECT_FALSE(IsTempName("VUVidedi.exe"));
  EXPECT_FALSE(IsTempName("qdlulir-nuovo.exe"));
}

TEST(SharedFoldersTest, LockWaitFromTheEnvironment) {
  struct Case {
    const char* value;
    int wait;
  } cases[] = {{"", kDefaultLockWaitMs}, {"250", 250}, {"0", 0}, {"-5", kDefaultLockWaitMs},
               {"abc", kDefaultLockWaitMs}, {"99999999999", kDefaultLockWaitMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A Process that answers only the lock-wait variable; every other query gives empty text.
    struct : Process {
      std::string value;
      std::string CommandLine() override { return {}; }
      std::string Environment(const std::string& name) override {
        return name == kLockWaitVariable ? value : std::string();
      }
      std::string ExecutableFolder() override { return {}; }
      std::string ExecutableName() override { return {}; }
      [[noreturn]] void EndProcess(int) override { std::abort(); }
    } environment;
    environment.value = c.value;
    EXPECT_EQ(LockWaitMs(environment), c.wait);
    // The second argument replaces only the fallback; a valid variable still wins over it.
    EXPECT_EQ(LockWaitMs(environment, kDefaultBaseLockWaitMs),
              c.wait == kDefaultLockWaitMs ? kDefaultBaseLockWaitMs : c.wait);
  }
}

class FolderLocksTest : public ::testing::Test {
 protected:
  FolderLocksTest() : table_(DriveTable::Parse("C=" + dir_.Path())), files_(table_) {
    for (const char* folder : {"uno", "due", "tre"}) testing::MakeDirs(dir_.Sub(folder));
  }
  TempDir dir_;
  DriveTable table_;
  PosixFiles files_;
};

// All the folders or none: while one is held elsewhere, none is kept.
TEST_F(FolderLocksTest, AllOrNone) {
  auto other = files_.Lock("C:\\due\\" + std::string(kFileBlocco), 0);
  ASSERT_TRUE(other);
  FolderLocks locks;
  WaitingFor waiting;
  const LockWaitResult busy =
      locks.TakeAll(files_, {"C:\\uno\\", "C:\\due\\", "C:\\tre\\"}, 200, {}, &waiting);
  EXPECT_EQ(busy.kind, LockWaitResult::Kind::kTimedOut);
  EXPECT_EQ(busy.busy, "C:\\due\\");
  EXPECT_TRUE(busy.waited);
  EXPECT_EQ(waiting.Get(), "C:\\due\\");
  // After the timeout neither of the other folders is left locked.
  EXPECT_FALSE(files_.LockHeld("C:\\uno\\" + std::string(kFileBlocco)));
  EXPECT_FALSE(files_.LockHeld("C:\\tre\\" + std::string(kFileBlocco)));
  other.reset();

  // The same folder written twice is locked once (twice would wait for
  // itself).
  const LockWaitResult taken =
      locks.TakeAll(files_, {"C:\\uno\\", "c:\\UNO\\", "C:\\due\\"}, 0, {}, &waiting);
  EXPECT_EQ(taken.kind, LockWaitResult::Kind::kTaken);
  EXPECT_FALSE(taken.waited);
  EXPECT_EQ(waiting.Get(), "");
  for (const char* folder : {"uno", "due"})
    EXPECT_TRUE(files_.LockHeld("C:\\" + std::string(folder) + "\\" + kFileBlocco)) << folder;
  locks.ReleaseAll();
  // ReleaseAll also deletes the lock file itself.
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/") + kFileBlocco));
}

// A holder is waited for as long as it holds its lock, not for a fixed
// time: the locks come when it lets go, however late within the bound; a
// stop ends the wait between tries, holding nothing.
TEST_F(FolderLocksTest, WaitsForTheHolderAndStopsWhenAsked) {
  // Released at once, or after 700 ms: the wait lasts while the holder holds, so both end in
  // kTaken.
  for (const int release_after_ms : {0, 700}) {
    SCOPED_TRACE(release_after_ms);
    auto other = files_.Lock("C:\\tre\\" + std::string(kFileBlocco), 0);
    ASSERT_TRUE(other);
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(release_after_ms));
      other.reset();
    });
    FolderLocks locks;
    const LockWaitResult result =
        locks.TakeAll(files_, {"C:\\uno\\", "C:\\tre\\"}, kDefaultLockWaitMs);
    holder.join();
    EXPECT_EQ(result.kind, LockWaitResult::Kind::kTaken);
    EXPECT_TRUE(files_.LockHeld("C:\\tre\\" + std::string(kFileBlocco)));
    locks.ReleaseAll();
  }

  auto other = files_.Lock("C:\\tre\\" + std::string(kFileBlocco), 0);
  std::atomic<int> asked{0};
  FolderLocks locks;
  const auto began = std::chrono::steady_clock::now();
  const LockWaitResult stopped = locks.TakeAll(
      files_, {"C:\\uno\\", "C:\\tre\\"}, kDefaultLockWaitMs, [&] { return ++asked == 3; });
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(stopped.kind, LockWaitResult::Kind::kStopped);
  EXPECT_EQ(stopped.busy, "C:\\tre\\");
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(files_.LockHeld("C:\\uno\\" + std::string(kFileBlocco)));
}

TEST_F(FolderLocksTest, LeftoverTemporaryFilesAreRemoved) {
  // A name ending ".qdlulir-nuovo" is a leftover, hidden or not; a folder with that ending and
  // files without it are kept.
  const std::string leftover = "VUVidedi.exe.a1b2c3d4e5f60.qdlulir-nuovo";
  WriteFile(dir_.Sub("uno/" + leftover), "half");
  WriteFile(dir_.Sub("uno/.nascosto.qdlulir-nuovo"), "half");
  WriteFile(dir_.Sub("uno/VUVidedi.exe"), "kept");
  WriteFile(dir_.Sub("uno/_VUVidedi.exe"), "kept");
  testing::MakeDirs(dir_.Sub("uno/cartella.qdlulir-nuovo"));
  testing::MemoryLog log;
  RemoveLeftoverTemps(files_, log, "C:\\uno\\");
  // No log line means every removal succeeded.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/" + leftover)));
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/.nascosto.qdlulir-nuovo")));
  EXPECT_TRUE(NativeExists(dir_.Sub("uno/VUVidedi.exe")));
  EXPECT_TRUE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
  EXPECT_TRUE(NativeExists(dir_.Sub("uno/cartella.qdlulir-nuovo")));
}

// A clean-up that fails leaves one line naming what stayed and why; the run
// goes on.
TEST(BestEffortTest, AFailedCleanUpIsLoggedAndSwallowed) {
  testing::MemoryLog log;
  // BestEffort returns true when the action ends normally. When the action throws RunError it
  // returns false and logs one line: "Pulizia non riuscita: ", the path, " - " and the error's
  // message.
  EXPECT_TRUE(BestEffort(log, "C:\\uno\\a.tmp", [] {}));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(BestEffort(log, "C:\\uno\\a.tmp", [] {
    throw RunError(kErrPermission, "Accesso negato", "qdlulir");
  }));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("Pulizia non riuscita: C:\\uno\\a.tmp - ", 0), 0u) << log.lines[0];
  EXPECT_NE(log.lines[0].find("Accesso negato"), std::string::npos);
}

}  // namespace
}  // namespace qd
