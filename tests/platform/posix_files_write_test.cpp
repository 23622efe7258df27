// The writing side of PosixFiles where runs share folders: copies and new
// files made exclusively, links never written through, failed copies taking
// their partial file back, folder locks, and the removal of a whole tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::NativeExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PosixWriteTest : public ::testing::Test {
 protected:
  PosixWriteTest() : table_(DriveTable::Parse("C=" + dir_.Sub("c"))), files_(table_) {
    MakeDirs(dir_.Sub("c/app"));
    WriteFile(dir_.Sub("fuori/bersaglio"), "intatto");
    WriteFile(dir_.Sub("c/app/sorgente.exe"), std::string(100000, 'n'));
  }
  std::string Native(const std::string& relative) const { return dir_.Sub(relative); }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), Native(at).c_str()), 0) << at;
  }

  TempDir dir_;
  DriveTable table_;
  PosixFiles files_;
};

bool IsLink(const std::string& native) {
  struct stat info;
  return lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RunError& error) {
    return error.Number();
  }
  return 0;
}

// Whatever stands at the destination's name, nothing is written there and
// nothing through it.
TEST_F(PosixWriteTest, CopyAndCreateNewMakeOnlyNewFiles) {
  WriteFile(Native("c/app/file"), "prima");
  Link(Native("fuori/bersaglio"), "c/app/link");
  Link(Native("fuori/manca"), "c/app/dangling");
  MakeDirs(Native("c/app/folder"));
  for (const char* name : {"file", "link", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    const std::string to = std::string("C:\\app\\") + name;
    EXPECT_EQ(ErrorOf([&] { files_.Copy("C:\\app\\sorgente.exe", to); }), kErrFileExists);
    EXPECT_EQ(ErrorOf([&] { files_.CreateNew(to); }), kErrFileExists);
  }
  EXPECT_EQ(ReadFile(Native("c/app/file")), "prima");
  EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");
  EXPECT_FALSE(NativeExists(Native("fuori/manca")));
  EXPECT_TRUE(IsLink(Native("c/app/dangling")));

  files_.Copy("C:\\app\\sorgente.exe", "C:\\app\\nuovo");
  EXPECT_EQ(ReadFile(Native("c/app/nuovo")), std::string(100000, 'n'));
  files_.CreateNew("C:\\app\\vuoto");
  EXPECT_EQ(ReadFile(Native("c/app/vuoto")), "");
}

// A rename replaces a link at its destination; the link's target stays.
TEST_F(PosixWriteTest, RenameReplacesALinkRatherThanWritingThroughIt) {
  Link(Native("fuori/bersaglio"), "c/app/VUVidedi.exe");
  files_.Copy("C:\\app\\sorgente.exe", "C:\\app\\tmp");
  files_.Rename("C:\\app\\tmp", "C:\\app\\VUVidedi.exe");
  EXPECT_FALSE(IsLink(Native("c/app/VUVidedi.exe")));
  EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");
}

// A copy that fails half-way (here the file size limit, as a full disk
// would) leaves no partial file behind.
TEST_F(PosixWriteTest, FailedCopyRemovesItsPartialFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {40000, 40000};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = ErrorOf([&] { files_.Copy("C:\\app\\sorgente.exe", "C:\\app\\parziale"); });
    _exit(code == 0 ? 1 : NativeExists(Native("c/app/parziale")) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy succeeded; 2: the partial file stayed";
}

// A copy is the source byte for byte with its time of last write, whichever
// way the system copies: a clone, the kernel's copy, or read and write (from
// another filesystem, or from one that reports no size and copies nothing).
// The unflushed copy is the same once flushed.
TEST(PosixCopy, CopiesAreWholeByEveryRoute) {
  TempDir dir;
  std::string other = "/dev/shm/qd-copy-" + std::to_string(getpid());
  if (access("/dev/shm", W_OK) != 0) other = dir.Sub("other");
  MakeDirs(other);
  const DriveTable table =
      DriveTable::Parse("C=" + dir.Sub("c") + ";D=" + other + ";P=/proc");
  PosixFiles files(table);
  std::string big;
  for (uint32_t i = 0; big.size() < (3u << 20) + 77; i = i * 1103515245u + 12345u)
    big += static_cast<char>(i >> 16);
  WriteFile(dir.Sub("c/src/vuoto"), "");
  WriteFile(dir.Sub("c/src/grande"), big);
  WriteFile(other + "/altrove", big.substr(0, 1 << 20));
  struct timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, dir.Sub("c/src/grande").c_str(), old_time, 0);
  const std::string proc_version = ReadFile("/proc/version");
  ASSERT_FALSE(proc_version.empty());
  struct Case {
    const char* from;
    std::string expected;
  };
  const std::vector<Case> cases = {{"C:\\src\\vuoto", ""},
                                   {"C:\\src\\grande", big},
                                   {"D:\\altrove", big.substr(0, 1 << 20)},
                                   {"P:\\version", proc_version}};
  MakeDirs(dir.Sub("c/dst"));
  int n = 0;
  for (const Case& test : cases) {
    for (bool flushed : {true, false}) {
      SCOPED_TRACE(std::string(test.from) + (flushed ? "" : ", flushed afterwards"));
      const std::string to = "C:\\dst\\copia" + std::to_string(n);
      const std::string native = dir.Sub("c/dst/copia" + std::to_string(n++));
      if (flushed) {
        files.Copy(test.from, to);
      } else {
        files.CopyUnflushed(test.from, to);
        files.FlushToDisk({to});
      }
      EXPECT_TRUE(ReadFile(native) == test.expected) << ReadFile(native).size();
      if (std::string(test.from) == "C:\\src\\grande") {
        struct stat info;
        ASSERT_EQ(stat(native.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
      }
    }
  }
  EXPECT_EQ(ErrorOf([&] { files.FlushToDisk({"C:\\dst\\manca"}); }) != 0, true);
  std::string command = "rm -rf '" + other + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

TEST_F(PosixWriteTest, SizesAndFreeSpace) {
  EXPECT_EQ(files_.FileSize("C:\\app\\sorgente.exe"), 100000u);
  EXPECT_FALSE(files_.FileSize("C:\\app\\manca"));
  auto free = files_.FreeSpace("C:\\app\\");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(files_.FreeSpace("Q:\\"));
}

// Folders on one filesystem name one volume; another filesystem another.
TEST(PosixVolume, FoldersOnOneFilesystemShareTheirVolume) {
  TempDir dir;
  MakeDirs(dir.Sub("c/uno"));
  MakeDirs(dir.Sub("c/due"));
  const DriveTable table = DriveTable::Parse("C=" + dir.Sub("c") + ";P=/proc");
  PosixFiles files(table);
  const auto uno = files.Volume("C:\\uno\\");
  ASSERT_TRUE(uno);
  EXPECT_EQ(files.Volume("C:\\due\\"), uno);
  EXPECT_EQ(files.Volume("C:\\"), uno);
  const auto proc = files.Volume("P:\\");
  ASSERT_TRUE(proc);
  EXPECT_NE(*proc, *uno);
  EXPECT_FALSE(files.Volume("C:\\manca\\"));
  EXPECT_FALSE(files.Volume("Q:\\"));
}

TEST_F(PosixWriteTest, LockIsExclusiveAndGoesWithItsFile) {
  const std::string path = "C:\\app\\qdLuLir.lock";
  auto lock = files_.Lock(path, 0);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(NativeExists(Native("c/app/qdLuLir.lock")));
  EXPECT_TRUE(files_.LockHeld(path));
  // Another holder (another open of the file) cannot have it, and waits a
  // bounded time for it.
  EXPECT_FALSE(files_.Lock(path, 0));
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(files_.Lock(path, 300));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  lock.reset();
  EXPECT_FALSE(NativeExists(Native("c/app/qdLuLir.lock")));
  EXPECT_FALSE(files_.LockHeld(path));
  EXPECT_TRUE(files_.Lock(path, 0));
}

// What a lock file's name may hold when a run comes: a file nobody holds
// (left by a run that was killed), a link, a folder.
TEST_F(PosixWriteTest, LockOverWhatWasLeftAtItsName) {
  WriteFile(Native("c/app/stale.lock"), "");
  EXPECT_FALSE(files_.LockHeld("C:\\app\\stale.lock"));
  EXPECT_TRUE(files_.Lock("C:\\app\\stale.lock", 0));

  Link(Native("fuori/bersaglio"), "c/app/link.lock");
  EXPECT_FALSE(files_.LockHeld("C:\\app\\link.lock"));
  {
    auto lock = files_.Lock("C:\\app\\link.lock", 0);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(IsLink(Native("c/app/link.lock")));
  }
  EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");

  MakeDirs(Native("c/app/folder.lock"));
  EXPECT_FALSE(files_.LockHeld("C:\\app\\folder.lock"));
  EXPECT_THROW(files_.Lock("C:\\app\\folder.lock", 0), RunError);
  EXPECT_THROW(files_.Lock("C:\\manca\\x.lock", 0), RunError);
}

// A process that dies holding the lock releases it with its descriptors.
TEST_F(PosixWriteTest, LockOfAKilledProcessIsFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = files_.Lock("C:\\app\\qdLuLir.lock", 0);
    char byte = lock ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_TRUE(files_.LockHeld("C:\\app\\qdLuLir.lock"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The file stays, held by nobody: no obstacle.
  EXPECT_TRUE(NativeExists(Native("c/app/qdLuLir.lock")));
  EXPECT_FALSE(files_.LockHeld("C:\\app\\qdLuLir.lock"));
  EXPECT_TRUE(files_.Lock("C:\\app\\qdLuLir.lock", 0));
}

TEST_F(PosixWriteTest, RemoveTreeTakesHiddenEntriesAndNeverEntersLinks) {
  WriteFile(Native("c/run/.nascosto"), "h");
  WriteFile(Native("c/run/a/b/.x"), "h");
  WriteFile(Native("c/run/keep.lock"), "");
  WriteFile(Native("fuori/cartella/dentro"), "intatto");
  Link(Native("fuori/cartella"), "c/run/a/link");
  Link(Native("fuori/bersaglio"), "c/run/file-link");

  EmptyFolder(files_, "C:\\run", "keep.lock");
  EXPECT_TRUE(NativeExists(Native("c/run/keep.lock")));
  EXPECT_FALSE(NativeExists(Native("c/run/.nascosto")));
  EXPECT_FALSE(NativeExists(Native("c/run/a")));
  RemoveTree(files_, "C:\\run");
  EXPECT_FALSE(NativeExists(Native("c/run")));
  EXPECT_EQ(ReadFile(Native("fuori/cartella/dentro")), "intatto");
  EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");
}

}  // namespace
}  // namespace qd
