#include "platform/posix/posix_in_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support_lib/drive_sandbox.h"
#include "support_lib/holder.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::TempDir;
using testing::FileHolder;
using testing::WriteFile;

TEST(PosixInUse, OpenOrRunningFilesAreInUse) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  const DriveTable& table = sandbox.table_;
  PosixInUseCheck check(table, "/proc", "no-such-status-tool");
  WriteFile(dir.Sub("app/VUVidedi.exe"), "dati");
  EXPECT_FALSE(check.InUse("C:\\app\\VUVidedi.exe"));
  EXPECT_FALSE(check.InUse("C:\\app\\missing.exe"));
  {
    FileHolder holder(FileHolder::How::kOpens, dir.Sub("app/VUVidedi.exe"));
    EXPECT_TRUE(check.InUse("C:\\app\\VUVidedi.exe"));
    EXPECT_TRUE(check.InUse("c:\\APP\\vuvidedi.EXE"));
  }
  EXPECT_FALSE(check.InUse("C:\\app\\VUVidedi.exe"));
}

TEST(PosixInUse, RunningExecutableIsInUse) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  const DriveTable& table = sandbox.table_;
  PosixInUseCheck check(table, "/proc", "no-such-status-tool");
  WriteFile(dir.Sub("app/VUVidedi.exe"), testing::ReadFile("/bin/sh"));
  ASSERT_EQ(chmod(dir.Sub("app/VUVidedi.exe").c_str(), 0755), 0);
  {
    FileHolder holder(FileHolder::How::kRuns, dir.Sub("app/VUVidedi.exe"));
    EXPECT_TRUE(check.InUse("C:\\app\\VUVidedi.exe"));
  }
  EXPECT_FALSE(check.InUse("C:\\app\\VUVidedi.exe"));
}

TEST(PosixInUse, FileServerLockList) {
  const std::string listing =
      "\nLocked files:\n"
      "Pid          User(ID)   DenyMode   Access      R/W        Oplock           SharePath           Name   Time\n"
      "--------------------------------------------------------------------------------------------------\n"
      "4242         1000       DENY_WRITE 0x120089    RDONLY     LEASE(RWH)       /srv/share   programmi/VUVidedi.exe   Sat Dec 12 10:00:00 2026\n"
      "4243         1000       DENY_NONE  0x120089    RDONLY     NONE             /srv/other   nota bene.txt   Sat Dec 12 10:00:00 2026\n";
  struct Case {
    const char* native;
    bool named;
  };
  const Case cases[] = {
      {"/srv/share/programmi/VUVidedi.exe", true},
      {"/srv/other/nota bene.txt", true},
      {"/srv/share/programmi/RoDudaZu.exe", false},
      {"/srv/share/VUVidedi.exe", false},
      {"/srv/sharex/programmi/VUVidedi.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(FileServerListNames(listing, c.native), c.named);
  }
}

TEST(PosixInUse, AskTheFileServerWhenItsToolIsThere) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  const DriveTable& table = sandbox.table_;
  WriteFile(dir.Sub("share/VUVidedi.exe"), "x");
  // A stand-in status tool that lists the file as locked for a client.
  std::string tool = dir.Sub("smbstatus");
  WriteFile(tool, "#!/bin/sh\n[ \"$1\" = -L ] && echo '77 1000 DENY_NONE 0x1 RDONLY NONE " +
                      dir.Sub("share") + " VUVidedi.exe Sat Dec 12 10:00:00 2026'\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  PosixInUseCheck check(table, "/proc", tool);
  EXPECT_TRUE(check.InUse("C:\\share\\VUVidedi.exe"));
}

}  // namespace
}  // namespace qd
