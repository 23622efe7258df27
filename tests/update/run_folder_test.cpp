#include "update/run_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/run_error.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::MemoryLog;
using testing::NativeExists;
using testing::WriteFile;

TEST(RunFolderName, IsTheStampWithAnOptionalNumberedSuffix) {
  struct Case {
    const char* name;
    bool run_folder;
  } cases[] = {
      {"20261271059", true}, {"20261271059_2", true}, {"1", true},
      {"", false},           {"_2", false},           {"20261271059_", false},
      {"2026_2_3", false},   {"2026a", false},        {"Nuova cartella", false},
      {"2026 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRunFolderName(c.name), c.run_folder) << c.name;
}

TEST(RunFolderName, RunsTheClocksFieldsTogetherUnpadded) {
  testing::FakeClock clock;  // 7 December 2026, 10:05:09
  EXPECT_EQ(RunStamp(clock), "20261271059");
  EXPECT_EQ(BesideRunFolder("C:\\Users\\u\\QDtemp\\20261271059", "x.txt"),
            "C:\\Users\\u\\QDtemp\\x.txt");
}

class RunFolderTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  RunFolderTest() { MakeDirs(dir_.Sub("Users/u")); }
  static constexpr char kBase[] = "C:\\Users\\u\\QDtemp";
  MemoryLog log_;
  testing::FakeToolkit toolkit_;
};

// The folder is made under a base that may not exist yet; a name a live run
// holds is passed over for the next suffix; what ended runs left goes, and
// nothing that is not a run folder is touched.
TEST_F(RunFolderTest, CreationTakesAFreeNameAndClearsWhatEndedRunsLeft) {
  RunFolder first(files_, toolkit_, log_);
  EXPECT_EQ(first.Path(), "");
  first.Create(kBase, "123", 1000);
  EXPECT_EQ(first.Path(), "C:\\Users\\u\\QDtemp\\123");
  EXPECT_EQ(first.Beside("x"), "C:\\Users\\u\\QDtemp\\x");

  // Left by runs that ended: a run folder without a held lock, with a hidden
  // file and a sub-folder; beside it, folders and files of other names.
  MakeDirs(dir_.Sub("Users/u/QDtemp/99_3/sotto"));
  WriteFile(dir_.Sub("Users/u/QDtemp/99_3/.nascosto"), "x");
  MakeDirs(dir_.Sub("Users/u/QDtemp/altro"));
  WriteFile(dir_.Sub("Users/u/QDtemp/777"), "un file, non una cartella");

  RunFolder second(files_, toolkit_, log_);
  second.Create(kBase, "123", 1000);
  EXPECT_EQ(second.Path(), "C:\\Users\\u\\QDtemp\\123_2");
  EXPECT_FALSE(NativeExists(dir_.Sub("Users/u/QDtemp/99_3")));
  EXPECT_TRUE(NativeExists(dir_.Sub("Users/u/QDtemp/123")));
  EXPECT_TRUE(NativeExists(dir_.Sub("Users/u/QDtemp/altro")));
  EXPECT_TRUE(NativeExists(dir_.Sub("Users/u/QDtemp/777")));

  // Removed whole, its lock last; a later run may take the name again.
  WriteFile(dir_.Sub("Users/u/QDtemp/123/.nascosto"), "x");
  MakeDirs(dir_.Sub("Users/u/QDtemp/123/sotto"));
  first.Remove();
  EXPECT_FALSE(NativeExists(dir_.Sub("Users/u/QDtemp/123")));
  RunFolder third(files_, toolkit_, log_);
  third.Create(kBase, "123", 1000);
  EXPECT_EQ(third.Path(), "C:\\Users\\u\\QDtemp\\123");
  EXPECT_TRUE(NativeExists(dir_.Sub("Users/u/QDtemp/123_2")));
  EXPECT_TRUE(log_.lines.empty());

  // Nothing to remove before Create.
  RunFolder unused(files_, toolkit_, log_);
  unused.Remove();
  EXPECT_TRUE(log_.lines.empty());
}

// The base held by another run past the wait: no folder, an error, the
// window alive meanwhile.
TEST_F(RunFolderTest, ABaseHeldPastTheWaitIsAnError) {
  MakeDirs(dir_.Sub("Users/u/QDtemp"));
  auto other = files_.Lock(std::string(kBase) + "\\" + kFileBlocco, 0);
  ASSERT_TRUE(other);
  RunFolder folder(files_, toolkit_, log_);
  const int events_before = toolkit_.do_events_calls;
  EXPECT_THROW(folder.Create(kBase, "123", 200), RunError);
  EXPECT_GT(toolkit_.do_events_calls, events_before);
  EXPECT_EQ(folder.Path(), "");
  EXPECT_FALSE(NativeExists(dir_.Sub("Users/u/QDtemp/123")));
}

// The exit button while the base is held: the wait ends at once (not at
// its deadline), no folder is made, and no error is raised.
TEST_F(RunFolderTest, TheExitButtonEndsTheWaitForTheBase) {
  MakeDirs(dir_.Sub("Users/u/QDtemp"));
  auto other = files_.Lock(std::string(kBase) + "\\" + kFileBlocco, 0);
  ASSERT_TRUE(other);
  RunFolder folder(files_, toolkit_, log_);
  std::atomic<bool> pressed{false};
  toolkit_.on_do_events = [&] { pressed = true; };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(folder.Create(kBase, "123", 600000, [&] { return pressed.load(); }));
  toolkit_.on_do_events = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(folder.Path(), "");
  EXPECT_FALSE(NativeExists(dir_.Sub("Users/u/QDtemp/123")));
  // Free again, the base is taken.
  other.reset();
  EXPECT_TRUE(folder.Create(kBase, "123", 1000, [&] { return pressed.load(); }));
  EXPECT_EQ(folder.Path(), "C:\\Users\\u\\QDtemp\\123");
}

}  // namespace
}  // namespace qd
