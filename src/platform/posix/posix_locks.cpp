// PosixFiles' lock files: flock on a file at the lock's name, a guard on
// the folder while something is removed at such a name, and the kernel's
// lock table asked whether a file this user cannot open is held.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/posix_descriptors.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"

namespace qd {
namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// The lock file is removed while the lock is still held, so that a process
// waiting for it finds the name gone and makes a new file, rather than
// locking the one being removed; one that opened the file just before finds,
// once it has the lock, that the name no longer leads to it, and tries again.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFileLock() override {
    if (StillNamed(fd_, path_)) unlink(path_.c_str());
    close(fd_);
  }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  int fd_;
  std::string path_;
};

// File systems whose every lock this machine's lock table lists, under the
// inode number stat() gives: local disks and memory. A file server's other
// clients, and layered file systems that number inodes their own way, are
// not among them.
bool LockTableCovers(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

enum class TableAnswer { kHeld, kFree, kCannotTell };

// Whether any process holds a lock on the inode `inode`, from the kernel's
// lock table. The caller holds a lock on the folder `folder` (its guard): a
// table that does not show that one cannot be trusted to show others (no
// /proc, or a table filtered for another set of processes). Inodes are
// matched by number alone: a number shared with a file of another file
// system errs on the side of "held".
TableAnswer LockTableEntry(const struct stat& folder, ino_t inode) {
  int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TableAnswer::kCannotTell;
  std::string table;
  char buffer[8192];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return TableAnswer::kCannotTell;
    }
    table.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  // Each line: "N: [-> ]KIND MODE ACCESS PID MAJ:MIN:INODE START END".
  bool guard_seen = false;
  bool inode_seen = false;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long number = 0;
    for (size_t field = line.find(' '); field != std::string::npos; field = line.find(' ', field + 1)) {
      int used = 0;
      if (std::sscanf(line.c_str() + field + 1, "%x:%x:%llu%n", &major_number, &minor_number,
                      &number, &used) == 3 &&
          line.size() > field + 1 + static_cast<size_t>(used) &&
          line[field + 1 + static_cast<size_t>(used)] == ' ') {
        if (number == folder.st_ino && major_number == major(folder.st_dev) &&
            minor_number == minor(folder.st_dev))
          guard_seen = true;
        if (number == inode) inode_seen = true;
        break;
      }
    }
  }
  if (!guard_seen) return TableAnswer::kCannotTell;
  return inode_seen ? TableAnswer::kHeld : TableAnswer::kFree;
}

// The folder of a lock file, held open for its guard: a lock on the folder
// itself, shared by every run that opens and locks a lock file in it and
// exclusive for one that removes something at a lock file's name (a link,
// or a file left by a run that ended and that we cannot open). So nothing
// is removed between another run's opening of a lock file and its check that
// the file is still at its name. Only where the lock table can tell whether
// a file we cannot open is held; elsewhere there is no guard.
class FolderGuard {
 public:
  static constexpr auto kGuardWait = std::chrono::milliseconds(100);

  explicit FolderGuard(const std::string& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd_ >= 0 && (!LockTableCovers(fd_) || fstat(fd_, &folder_) != 0)) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0 && stat(folder.c_str(), &folder_) != 0) folder_.st_mode = 0;
  }
  ~FolderGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

  bool Usable() const { return fd_ >= 0; }
  // LOCK_SH or LOCK_EX; true without a guard. Another run holds the guard
  // for a few calls at most: it is waited for a moment, and a guard held
  // longer than that (by something else) counts as a lock held.
  bool Take(int mode) {
    if (fd_ < 0) return true;
    const auto until = std::chrono::steady_clock::now() + kGuardWait;
    while (flock(fd_, mode | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Release() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  // Read and write for whoever may write the folder: its permission bits
  // for reading and writing, and no execute bits.
  mode_t SharedMode() const { return folder_.st_mode & 0666; }
  // Asked with the guard taken.
  TableAnswer Held(ino_t inode) const {
    return fd_ >= 0 ? LockTableEntry(folder_, inode) : TableAnswer::kCannotTell;
  }

 private:
  int fd_ = -1;
  struct stat folder_ {};
};

std::string FolderOfNative(const std::string& native) {
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : native.substr(0, slash);
}

constexpr int kLockOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the lock file, making it when missing. A file made here gets the
// folder's shared mode at once, whatever the process's umask, and so does an
// existing one of ours that lacks it (left by an earlier run): the next run,
// of whichever user, can open it. A file we may not write is opened for
// reading: flock works on such a descriptor. -1 with errno otherwise;
// `vanished` tells that the file went between two calls (to be tried again).
int OpenLockFile(const std::string& native, mode_t shared_mode, bool& vanished) {
  vanished = false;
  int fd = open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockOpenFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    fd = open(native.c_str(), O_RDWR | kLockOpenFlags);
    if (fd < 0 && errno == EACCES) fd = open(native.c_str(), O_RDONLY | kLockOpenFlags);
    vanished = fd < 0 && errno == ENOENT;
  }
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & shared_mode) != shared_mode)
    fchmod(fd, (info.st_mode & 07777) | shared_mode);
  return fd;
}

// What became of a lock file we can open neither way.
enum class TakeOver { kRemoved, kHeld, kCannot };

// Removes the file at `native`, which we could open neither way, when no
// process holds a lock on it. kRemoved also when the name no longer holds
// that file: the caller tries again.
TakeOver TakeOverUnopenable(FolderGuard& guard, const std::string& native) {
  if (!guard.Usable()) return TakeOver::kCannot;
  if (!guard.Take(LOCK_EX)) return TakeOver::kHeld;
  TakeOver result = TakeOver::kCannot;
  struct stat info;
  // With the guard held nothing changes at the name but by us: look again.
  int fd = open(native.c_str(), O_RDONLY | kLockOpenFlags);
  if (fd >= 0) {
    close(fd);
    result = TakeOver::kRemoved;  // usable now (its mode was being set): try again
  } else if (errno != EACCES || lstat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    result = TakeOver::kRemoved;  // gone, or no longer this file: try again
  } else {
    switch (guard.Held(info.st_ino)) {
      case TableAnswer::kHeld:
        result = TakeOver::kHeld;
        break;
      case TableAnswer::kFree:
        result = unlink(native.c_str()) == 0 || errno == ENOENT ? TakeOver::kRemoved
                                                               : TakeOver::kCannot;
        break;
      case TableAnswer::kCannotTell:
        break;
    }
  }
  guard.Release();
  return result;
}

}  // namespace

bool LockTableCoversFolder(const std::string& native) {
  const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool covers = LockTableCovers(fd);
  close(fd);
  return covers;
}

namespace {

// What one try at the lock came to: the lock; or a reason to try again at
// once (the file went between two calls, or a holder removed it as we
// opened it); or the errno that stood in the way (0 with neither: none).
struct LockTry {
  std::unique_ptr<FileLock> lock;
  bool again = false;
  int error = 0;
};

// Opens the lock file under the shared guard and takes its lock without
// waiting. flock, not a byte-range lock: it works on a descriptor opened
// for reading only, and NFS and SMB clients pass it on to the server.
// Throws when the name holds no ordinary file or flock fails outright.
LockTry TryLockOnce(FolderGuard& guard, const std::string& native, const std::string& path) {
  LockTry result;
  if (!guard.Take(LOCK_SH)) {
    result.error = EWOULDBLOCK;  // a run is removing something at a lock file's name
    return result;
  }
  bool vanished = false;
  const int fd = OpenLockFile(native, guard.SharedMode(), vanished);
  if (fd < 0) {
    result.error = errno;
    result.again = vanished;  // removed between two calls: made anew
    guard.Release();
    return result;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    guard.Release();
    throw RunError(kErrPathFileAccess, "Il file di blocco non è un file: " + path);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // A holder before us may have removed the file just as we opened it:
    // then the lock is on a file nobody else will look at.
    const bool named = StillNamed(fd, native);
    guard.Release();
    if (named) {
      result.lock = std::make_unique<PosixFileLock>(fd, native);
    } else {
      close(fd);
      result.again = true;
    }
    return result;
  }
  result.error = errno;
  close(fd);
  guard.Release();
  if (result.error != EWOULDBLOCK && result.error != EINTR)
    ThrowErrno(result.error, "Impossibile bloccare", path);
  return result;
}

// A link planted at the name: the link goes, its target is never touched.
// Under the exclusive guard nothing else can be at the name by the time it
// is removed. 0 when the name is clear to try again; else the errno that
// still stands in the way (ELOOP, or EWOULDBLOCK while the guard is busy).
int RemovePlantedLink(FolderGuard& guard, const std::string& native) {
  if (!guard.Usable()) return unlink(native.c_str()) == 0 ? 0 : ELOOP;
  if (!guard.Take(LOCK_EX)) return EWOULDBLOCK;
  struct stat info;
  const bool removed =
      lstat(native.c_str(), &info) != 0 || (S_ISLNK(info.st_mode) && unlink(native.c_str()) == 0);
  guard.Release();
  return removed ? 0 : ELOOP;
}

// A file we can open neither way: left by a run of another user, made under
// a umask that shut others out. It is removed when no process holds it; a
// live holder makes it held; where the lock table cannot tell, it is an
// obstacle until the wait ends. No file at all: the folder takes no new file
// from us (throws). 0 when removed (try again), EWOULDBLOCK while held,
// EACCES where nobody can tell.
int RemoveUnopenable(FolderGuard& guard, const std::string& native, const std::string& path) {
  struct stat info;
  if (lstat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    ThrowErrno(EACCES, "Impossibile creare il file di blocco", path);
  switch (TakeOverUnopenable(guard, native)) {
    case TakeOver::kRemoved:
      return 0;
    case TakeOver::kHeld:
      return EWOULDBLOCK;
    case TakeOver::kCannot:
      break;
  }
  return EACCES;
}

}  // namespace

std::unique_ptr<FileLock> PosixFiles::Lock(const std::string& path, int wait_ms) {
  const std::string native = Resolve(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  FolderGuard guard(FolderOfNative(native));
  int links_removed = 0;
  for (;;) {
    LockTry attempt = TryLockOnce(guard, native, path);
    if (attempt.lock) return std::move(attempt.lock);
    if (attempt.again) continue;
    int error = attempt.error;
    if (error == ELOOP && links_removed < 3) {
      ++links_removed;
      error = RemovePlantedLink(guard, native);
      if (error == 0) continue;
    }
    if (error == EACCES) {
      error = RemoveUnopenable(guard, native, path);
      if (error == 0) continue;
    }
    // Held, or an obstacle nobody can tell about: waited for until the
    // deadline; anything else ends the wait with the error.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (error != EWOULDBLOCK && error != EINTR && (error != EACCES || late))
      ThrowErrno(error, "Impossibile creare il file di blocco", path);
    if (late) return nullptr;
    std::this_thread::sleep_for(kLockRetry);
  }
}

bool PosixFiles::LockHeld(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return false;
  int fd = open(native->c_str(), O_RDONLY | kLockOpenFlags);
  if (fd < 0) {
    // A file we cannot open counts as held unless the lock table says
    // nobody holds it: whatever is judged free may be removed.
    struct stat info;
    if (errno != EACCES || lstat(native->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return false;
    FolderGuard guard(FolderOfNative(*native));
    if (!guard.Take(LOCK_SH)) return true;
    const bool free = guard.Held(info.st_ino) == TableAnswer::kFree;
    guard.Release();
    return !free;
  }
  struct stat info;
  bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // releases the lock if the test took it
  return held;
}

}  // namespace qd
