// The writing side of PosixFiles where runs share folders: copies and new
// files made exclusively, links never written through, failed copies taking
// their partial file back, folder locks, and the removal of a whole tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <memory>
#include <thread>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"
#include "support_lib/temp_dir.h"
#include "support_lib/unprivileged.h"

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

// A sealed copy keeps the bytes the file held when it was made, whatever is
// done to the file afterwards. It is a file on the package's volume with no
// name in any folder (no memory of the package's size); copied on, it gives
// the file's bytes, mode and time of last write. A missing file or a link is
// not sealed.
TEST_F(PosixWriteTest, ASealedCopyKeepsTheBytesOfItsMoment) {
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * Files::kReadPiece + 17; ++i) bytes += std::to_string(i);
  const std::string package = Native("c/app/VUVidedi.zip");
  WriteFile(package, bytes);
  ASSERT_EQ(chmod(package.c_str(), 0640), 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 5000}};
  ASSERT_EQ(utimensat(AT_FDCWD, package.c_str(), times, 0), 0);

  std::unique_ptr<SealedFile> sealed = files_.Seal("C:\\app\\VUVidedi.zip");
  const std::string path = sealed->Path();
  WriteFile(package + ".altro", std::string(bytes.size(), 'x'));
  ASSERT_EQ(rename((package + ".altro").c_str(), package.c_str()), 0);
  WriteFile(package, "in place");
  EXPECT_EQ(files_.ReadAll(path), bytes);

  // On the folder's volume, with no name, and no shared memory object.
  struct stat copy_info;
  struct stat folder_info;
  ASSERT_EQ(stat(path.c_str(), &copy_info), 0);
  ASSERT_EQ(stat(Native("c/app").c_str(), &folder_info), 0);
  EXPECT_TRUE(S_ISREG(copy_info.st_mode));
  EXPECT_EQ(copy_info.st_nlink, 0u);
  EXPECT_EQ(copy_info.st_dev, folder_info.st_dev);
  char target[PATH_MAX] = {};
  ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).find("memfd:"), std::string::npos) << target;

  files_.Copy(path, "C:\\app\\copia.zip");
  EXPECT_EQ(ReadFile(Native("c/app/copia.zip")), bytes);
  struct stat copy;
  ASSERT_EQ(stat(Native("c/app/copia.zip").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 0777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 5000);

  std::vector<std::string> names;
  auto listing = files_.List("C:\\app\\*.*", kAttrHidden | kAttrSystem);
  for (DirEntry entry; listing->Next(entry);) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VUVidedi.zip", "copia.zip", "sorgente.exe"}));
  sealed.reset();
  EXPECT_EQ(stat(path.c_str(), &copy_info), -1);

  Link(Native("fuori/bersaglio"), "c/app/link.zip");
  EXPECT_NE(ErrorOf([&] { files_.Seal("C:\\app\\manca.zip"); }), 0);
  EXPECT_NE(ErrorOf([&] { files_.Seal("C:\\app\\link.zip"); }), 0);
}

// A seal written by the process (NewSeal) keeps what was written to it, a
// file with no name on the folder's volume, with the mode and the time of
// last write of the file it stands for. Only one made nameable is ever
// named (NameSealed), and then as the bytes it kept; a seal of any other
// kind, or a name already taken, is refused.
TEST_F(PosixWriteTest, ASealWrittenKeepsWhatWasWrittenAndIsNamedOnlyWhenMadeSo) {
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * Files::kReadPiece + 17; ++i) bytes += std::to_string(i);
  const std::string like = Native("c/app/VUVidedi.exe");
  WriteFile(like, "the name's bytes");
  ASSERT_EQ(chmod(like.c_str(), 0640), 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 5000}};
  ASSERT_EQ(utimensat(AT_FDCWD, like.c_str(), times, 0), 0);

  std::unique_ptr<SealedFile> plain;
  std::unique_ptr<SealedFile> nameable;
  for (bool may_be_named : {false, true}) {
    std::unique_ptr<SealWriter> writer = files_.NewSeal("C:\\app", may_be_named);
    ASSERT_NE(writer, nullptr);
    for (size_t at = 0; at < bytes.size(); at += 1000)
      writer->Write(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at));
    (may_be_named ? nameable : plain) = writer->Keep("C:\\app\\VUVidedi.exe");
  }
  WriteFile(like, "written since");
  for (const SealedFile* sealed : {plain.get(), nameable.get()}) {
    EXPECT_EQ(files_.ReadAll(sealed->Path()), bytes);
    struct stat info;
    struct stat folder_info;
    ASSERT_EQ(stat(sealed->Path().c_str(), &info), 0);
    ASSERT_EQ(stat(Native("c/app").c_str(), &folder_info), 0);
    EXPECT_EQ(info.st_nlink, 0u);
    EXPECT_EQ(info.st_dev, folder_info.st_dev);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 5000);
  }

  EXPECT_FALSE(files_.NameSealed(*plain, "C:\\app\\kept.zip"));
  EXPECT_FALSE(NativeExists(Native("c/app/kept.zip")));
  const std::unique_ptr<SealedFile> copied = files_.Seal("C:\\app\\VUVidedi.exe");
  EXPECT_FALSE(files_.NameSealed(*copied, "C:\\app\\kept.zip"));
  EXPECT_FALSE(files_.NameSealed(*nameable, "C:\\app\\VUVidedi.exe"));  // taken
  EXPECT_EQ(ReadFile(like), "written since");
  ASSERT_TRUE(files_.NameSealed(*nameable, "C:\\app\\kept.zip"));
  EXPECT_EQ(ReadFile(Native("c/app/kept.zip")), bytes);

  EXPECT_NE(ErrorOf([&] { files_.NewSeal("C:\\app\\manca", false); }), 0);
}

// No other process of the user who seals can change the sealed copy: it has
// no name to open, and the way in through /proc/<pid>/fd is closed to them
// (to open it, to change its rights, to trace the process). The user is an
// ordinary one, whose rights the sealing run shares with the other process.
TEST_F(PosixWriteTest, NoOtherProcessOfTheUserReachesASealedCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  const std::string bytes(200000, 's');
  WriteFile(Native("c/app/VUVidedi.zip"), bytes);
  testing::OpenTheWayDown(Native("c/app"));
  ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native("c/app")));
  ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native("c/app/VUVidedi.zip")));
  const std::string report = testing::RunUnprivileged([&] {
    // As a program the user starts: traceable by the user until it seals
    // (giving root's rights up made this child untraceable already).
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::unique_ptr<SealedFile> sealed = files_.Seal("C:\\app\\VUVidedi.zip");
    // The other process: the same user, started apart from the run.
    const std::string other_view =
        "/proc/" + std::to_string(getpid()) + sealed->Path().substr(sizeof("/proc/self") - 1);
    pid_t other = fork();
    if (other == 0) {
      int reached = 0;
      int fd = open(other_view.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) reached |= 1;
      if (fd >= 0 && write(fd, "x", 1) == 1) reached |= 2;
      if (chmod(other_view.c_str(), 0666) == 0) reached |= 4;
      if (truncate(other_view.c_str(), 1) == 0) reached |= 8;
      if (ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) == 0) reached |= 16;  // no stop
      _exit(reached);
    }
    int status = 0;
    if (other < 0 || waitpid(other, &status, 0) != other || !WIFEXITED(status))
      return std::string("the other process did not run");
    std::string said = "reached " + std::to_string(WEXITSTATUS(status)) +
                       (files_.ReadAll(sealed->Path()) == bytes ? ", bytes kept" : ", bytes changed");
    // A folder where no copy can be made: the cause, never a copy elsewhere.
    chmod(Native("c/app").c_str(), 0555);
    try {
      files_.Seal("C:\\app\\VUVidedi.zip");
      said += "; sealed in a read-only folder";
    } catch (const RunError& error) {
      said += "; " + error.Description();
    }
    return said;
  });
  EXPECT_EQ(report, "reached 0, bytes kept; Impossibile creare la copia sigillata del pacchetto "
                    "nella cartella " + Native("c/app") + ": Permission denied");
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

// A child of the test, killed and reaped when it goes out of scope however
// the test leaves it: none outlives a failed assertion. Its body's result is
// its exit code.
class Child {
 public:
  explicit Child(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }
  // Its exit code, or 100 + the signal that ended it.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// One byte from a child to the test: "ready", and whether it got what it
// set out to take.
class Signal {
 public:
  Signal() { ok_ = pipe(ends_) == 0; }
  ~Signal() {
    if (!ok_) return;
    close(ends_[0]);
    close(ends_[1]);
  }
  void Send(bool value) {
    char byte = value ? 1 : 0;
    (void)!write(ends_[1], &byte, 1);
  }
  // Lets go of the sending end: once every process has, a reader sees the
  // end of the pipe.
  void Release() {
    close(ends_[1]);
    ends_[1] = open("/dev/null", O_WRONLY);  // kept valid for the destructor
  }
  // What the other side sent; false when it sent nothing and let go (it
  // ended first).
  bool Receive() {
    Release();
    char byte = 0;
    return read(ends_[0], &byte, 1) == 1 && byte == 1;
  }

 private:
  int ends_[2] = {-1, -1};
  bool ok_ = false;
};

bool BecomeUnprivileged() {
  return setgroups(0, nullptr) == 0 && setgid(testing::kUnprivilegedId) == 0 &&
         setuid(testing::kUnprivilegedId) == 0;
}

// Lock files in a folder that several users write, as an installation
// folder is. The other users are played by children that give up root's
// rights; the tests need root.
class SharedLockTest : public PosixWriteTest {
 protected:
  static constexpr uid_t kOtherUser = 4242;  // a user no process here runs as
  const std::string kPath = "C:\\app\\qdLuLir.lock";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::OpenTheWayDown(Native("c/app"));
    ASSERT_EQ(chmod(Native("c/app").c_str(), 0777), 0);
    covered_ = LockTableCoversFolder(Native("c/app"));
  }
  std::string LockNative() const { return Native("c/app/qdLuLir.lock"); }
  // A lock file of another user, as a run of that user under umask 077
  // leaves it (0600), or one readable by others (0644).
  void LeaveLockOfAnotherUser(mode_t mode) {
    int fd = open(LockNative().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  // "<owner> <mode>" of the lock file, or "none".
  std::string LockFileState() const {
    struct stat info;
    if (lstat(LockNative().c_str(), &info) != 0) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%u %o", static_cast<unsigned>(info.st_uid),
                  static_cast<unsigned>(info.st_mode & 07777));
    return text;
  }
  // The unprivileged user's run under umask 077: "taken <state while held>
  // / <state after>", "busy", or "error <number>".
  std::string LockAsAnotherUser(int wait_ms = 0) {
    return testing::RunUnprivileged([&] {
      umask(077);
      try {
        std::string report;
        {
          auto lock = files_.Lock(kPath, wait_ms);
          if (!lock) return std::string("busy");
          report = "taken " + LockFileState();
        }
        return report + " / " + LockFileState();
      } catch (const RunError& error) {
        return "error " + std::to_string(error.Number());
      }
    });
  }
  std::string HeldForAnotherUser() {
    return testing::RunUnprivileged(
        [&] { return std::string(files_.LockHeld(kPath) ? "held" : "free"); });
  }
  bool covered_ = false;
};

TEST_F(SharedLockTest, NewLockFilesAreSharedWithWhoeverMayWriteTheFolder) {
  const mode_t old_umask = umask(077);
  struct Case {
    mode_t folder;
    const char* file;
  };
  for (const Case& c : {Case{0777, "0 666"}, Case{0775, "0 664"}, Case{0755, "0 644"},
                        Case{01777, "0 666"}}) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(chmod(Native("c/app").c_str(), c.folder), 0);
    auto lock = files_.Lock(kPath, 0);
    ASSERT_TRUE(lock);
    EXPECT_EQ(LockFileState(), c.file);
  }
  // One of ours left narrower by an earlier run is widened when it is taken.
  ASSERT_EQ(chmod(Native("c/app").c_str(), 0777), 0);
  WriteFile(LockNative(), "");
  ASSERT_EQ(chmod(LockNative().c_str(), 0600), 0);
  EXPECT_TRUE(files_.Lock(kPath, 0));
  umask(old_umask);
  EXPECT_EQ(LockFileState(), "none");

  // A run killed while it held the lock leaves its file: another user's
  // run takes it.
  Signal taken;
  Child run([&] {
    umask(077);
    taken.Send(files_.Lock(kPath, 0).release() != nullptr);
    pause();
    return 0;
  });
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(taken.Receive());
  run.Stop();
  EXPECT_EQ(LockFileState(), "0 666");
  EXPECT_EQ(LockAsAnotherUser(), "taken 0 666 / none");
}

// A lock file another user left: one we may only read is locked by reading
// it; one we may not open at all is replaced, when nobody holds it.
TEST_F(SharedLockTest, StaleLockOfAnotherUserNeverLocksOut) {
  LeaveLockOfAnotherUser(0644);
  EXPECT_EQ(LockAsAnotherUser(), "taken 4242 644 / none");

  LeaveLockOfAnotherUser(0600);
  if (!covered_) {
    // Where the system cannot tell whether someone holds it, it stays.
    EXPECT_EQ(LockAsAnotherUser(), "error 70");
    EXPECT_EQ(HeldForAnotherUser(), "held");
    EXPECT_EQ(LockFileState(), "4242 600");
    GTEST_SKIP() << "the lock table does not cover this folder's file system";
  }
  EXPECT_EQ(HeldForAnotherUser(), "free");
  EXPECT_EQ(LockAsAnotherUser(), "taken 65534 666 / none");
}

// A lock on a file we may only read still excludes everybody else.
TEST_F(SharedLockTest, LockTakenByReadingIsExclusive) {
  LeaveLockOfAnotherUser(0644);
  Signal taken, done;
  Child run([&] {
    if (!BecomeUnprivileged()) return 3;
    auto lock = files_.Lock(kPath, 0);
    taken.Send(lock != nullptr);
    done.Receive();
    return 0;
  });
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(taken.Receive());
  EXPECT_TRUE(files_.LockHeld(kPath));
  EXPECT_FALSE(files_.Lock(kPath, 0));
  done.Send(true);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(files_.Lock(kPath, 0));
}

// A live process holding a lock file we may not open keeps it: it is
// neither removed nor shared, and a run waits for it as for any holder.
TEST_F(SharedLockTest, UnopenableLockOfALiveProcessIsHeld) {
  LeaveLockOfAnotherUser(0600);
  struct stat before;
  ASSERT_EQ(lstat(LockNative().c_str(), &before), 0);
  Signal taken;
  Child holder([&] {
    // Another program (or an older run) holding it with a lock of its own.
    int fd = open(LockNative().c_str(), O_RDONLY);
    taken.Send(fd >= 0 && flock(fd, LOCK_EX) == 0);
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(taken.Receive());
  const std::string expected = covered_ ? "busy" : "error 70";
  EXPECT_EQ(LockAsAnotherUser(0), expected);
  EXPECT_EQ(LockAsAnotherUser(200), expected);
  EXPECT_EQ(HeldForAnotherUser(), "held");
  struct stat after;
  ASSERT_EQ(lstat(LockNative().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(LockFileState(), "4242 600");

  holder.Stop();
  if (covered_) {
    EXPECT_EQ(LockAsAnotherUser(), "taken 65534 666 / none");
  }
}

// Runs of two users take and give back the same lock while another program
// keeps leaving unopenable lock files at the name whenever it is free: never
// are two holders inside at once. Each holder proves it is alone by making a
// marker folder that must not exist yet.
TEST_F(SharedLockTest, NeverTwoHoldersAtOnce) {
  constexpr int kRuns = 4;
  constexpr int kRounds = 40;
  const std::string marker = Native("c/app/dentro");
  Signal start;
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Child>([&, i] {
      if (i % 2 == 1 && !BecomeUnprivileged()) return 3;
      umask(077);
      start.Receive();  // all start together
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<FileLock> lock;
        try {
          lock = files_.Lock(kPath, 20000);
        } catch (const RunError&) {
          return 4;
        }
        if (!lock) return 5;
        if (mkdir(marker.c_str(), 0777) != 0) return 6;  // someone else is inside
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rmdir(marker.c_str());
      }
      return 0;
    }));
    ASSERT_TRUE(runs.back()->Started());
  }
  Child planter([&] {
    start.Release();
    for (;;) {
      int fd = open(LockNative().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        (void)!fchown(fd, kOtherUser, kOtherUser);
        close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  });
  ASSERT_TRUE(planter.Started());
  start.Release();  // every run sees the end of the pipe, and goes
  for (auto& run : runs) {
    const int code = run->Wait();
    // Where the lock table cannot tell, an unopenable file is an obstacle:
    // then only the rule that nobody is inside twice is checked.
    if (covered_) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_NE(code, 6);
    }
  }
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

namespace qd {
namespace {

// What OpenOwn makes of each kind of entry: the reason it is refused, or ""
// when it is opened; never waiting on a pipe, never writing through a link.
TEST_F(PosixWriteTest, OpenOwnOpensOnlyAPlainFileWithOneName) {
  MakeDirs(Native("c/rec"));
  ASSERT_EQ(mkfifo(Native("fuori/pipe").c_str(), 0600), 0);
  struct Entry {
    const char* name;
    std::function<void()> plant;
    std::string why;  // "" when opened
  } entries[] = {
      {"plain", [&] { WriteFile(Native("c/rec/plain"), "dentro"); }, ""},
      {"link", [&] { Link(Native("fuori/bersaglio"), "c/rec/link"); }, "collegamento"},
      {"dangling", [&] { Link(Native("fuori/manca"), "c/rec/dangling"); }, "collegamento"},
      {"pipe link", [&] { Link(Native("fuori/pipe"), "c/rec/pipe link"); }, "collegamento"},
      {"pipe", [&] { ASSERT_EQ(mkfifo(Native("c/rec/pipe").c_str(), 0600), 0); },
       "dispositivo o pipe"},
      {"folder", [&] { MakeDirs(Native("c/rec/folder")); }, "cartella"},
      {"hard link",
       [&] { ASSERT_EQ(link(Native("fuori/bersaglio").c_str(), Native("c/rec/hard link").c_str()), 0); },
       "più nomi per lo stesso file"},
  };
  for (const Entry& entry : entries) entry.plant();
  for (OwnOpen how : {OwnOpen::kRead, OwnOpen::kAppend, OwnOpen::kReplace}) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(std::string(entry.name) + " way " + std::to_string(static_cast<int>(how)));
      const std::string path = std::string("C:\\rec\\") + entry.name;
      std::string why;
      try {
        std::unique_ptr<OwnFile> file = files_.OpenOwn(path, how);
        ASSERT_NE(file, nullptr);
        if (how != OwnOpen::kRead) file->Append("+");
      } catch (const NotOwnFile& refused) {
        why = refused.Why();
      }
      EXPECT_EQ(why, entry.why);
      EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");
      EXPECT_FALSE(NativeExists(Native("fuori/manca")));
    }
  }
  // Read, appended to, then written anew: the plain file alone changed.
  EXPECT_EQ(ReadFile(Native("c/rec/plain")), "+");
}

TEST_F(PosixWriteTest, OpenOwnReadsWritesAndKnowsItsFileThroughRenames) {
  MakeDirs(Native("c/rec"));
  EXPECT_EQ(files_.OpenOwn("C:\\rec\\nuovo", OwnOpen::kRead), nullptr);
  EXPECT_EQ(files_.OpenOwn("C:\\manca\\nuovo", OwnOpen::kRead), nullptr);
  EXPECT_NE(ErrorOf([&] { files_.OpenOwn("C:\\manca\\nuovo", OwnOpen::kAppend); }), 0);
  std::unique_ptr<OwnFile> file = files_.OpenOwn("C:\\rec\\nuovo", OwnOpen::kAppend);
  file->Append("abc");
  file->Append("def");
  EXPECT_EQ(file->Size(), 6u);
  EXPECT_EQ(file->Read(2, 3), "cde");
  EXPECT_EQ(file->Read(4, 100), "ef");
  EXPECT_EQ(file->Read(9, 4), "");
  // Emptied, later writes go to the (new) end.
  file->Truncate();
  file->Append("xy");
  file->Flush();
  EXPECT_EQ(ReadFile(Native("c/rec/nuovo")), "xy");

  files_.Rename("C:\\rec\\nuovo", "C:\\rec\\altro");
  EXPECT_TRUE(file->IsAt("C:\\rec\\altro"));
  EXPECT_FALSE(file->IsAt("C:\\rec\\nuovo"));
  // Another file put at the name, or a link to this one, is not this file.
  Link(Native("c/rec/altro"), "c/rec/nuovo");
  EXPECT_FALSE(file->IsAt("C:\\rec\\nuovo"));
  file->Append("z");
  EXPECT_EQ(ReadFile(Native("c/rec/altro")), "xyz");

  WriteFile(Native("c/rec/pieno"), "vecchio contenuto");
  files_.OpenOwn("C:\\rec\\pieno", OwnOpen::kReplace)->Append("nuovo");
  EXPECT_EQ(ReadFile(Native("c/rec/pieno")), "nuovo");
}

// A named pipe (or a link to one) is refused by ReadPart and Append at
// once, where opening it would wait for the other end; Append never writes
// through a link.
TEST_F(PosixWriteTest, ReadPartAndAppendNeverWaitOnAPipeNorAppendThroughALink) {
  ASSERT_EQ(mkfifo(Native("c/app/pipe").c_str(), 0600), 0);
  Link(Native("c/app/pipe"), "c/app/pipe link");
  EXPECT_EQ(ErrorOf([&] { files_.ReadPart("C:\\app\\pipe", 0, 10); }), kErrPathFileAccess);
  EXPECT_EQ(ErrorOf([&] { files_.ReadPart("C:\\app\\pipe link", 0, 10); }), kErrPathFileAccess);
  EXPECT_NE(ErrorOf([&] { files_.Append("C:\\app\\pipe", "x"); }), 0);
  Link(Native("fuori/bersaglio"), "c/app/link");
  EXPECT_NE(ErrorOf([&] { files_.Append("C:\\app\\link", "x"); }), 0);
  EXPECT_EQ(ReadFile(Native("fuori/bersaglio")), "intatto");
  files_.Append("C:\\app\\nuovo", "a");
  files_.Append("C:\\app\\nuovo", "b");
  EXPECT_EQ(ReadFile(Native("c/app/nuovo")), "ab");
}

// Root: a file of another user is the run's own only in that user's folder
// (a profile root reads for its owner); root runs above that owner.
TEST_F(PosixWriteTest, OpenOwnTakesTheUsersOrTheFolderOwnersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  MakeDirs(Native("c/profilo"));
  MakeDirs(Native("c/mia"));
  WriteFile(Native("c/profilo/record"), "suo");
  WriteFile(Native("c/mia/record"), "suo");
  ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native("c/profilo")));
  ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native("c/profilo/record")));
  ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native("c/mia/record")));
  EXPECT_NE(files_.OpenOwn("C:\\profilo\\record", OwnOpen::kRead), nullptr);
  std::string why;
  try {
    files_.OpenOwn("C:\\mia\\record", OwnOpen::kAppend);
  } catch (const NotOwnFile& refused) {
    why = refused.Why();
  }
  EXPECT_EQ(why, "di un altro utente");
  EXPECT_EQ(ReadFile(Native("c/mia/record")), "suo");
  EXPECT_TRUE(files_.RunsAboveOwnerOf("C:\\profilo"));
  EXPECT_FALSE(files_.RunsAboveOwnerOf("C:\\mia"));
  EXPECT_FALSE(files_.RunsAboveOwnerOf("C:\\manca"));
}

}  // namespace
}  // namespace qd
