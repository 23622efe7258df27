// PosixFiles' copies: a file copied to a new name (cloned, copied by the
// kernel, or read and written), flushed to disk at once or later, and the
// sealed copy without a name that Seal gives.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_descriptors.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"

namespace qd {
namespace {

// Removes the file we created as `fd`, unless something else took its name.
void RemoveOwn(int fd, const std::string& path) {
  if (StillNamed(fd, path)) unlink(path.c_str());
}

// The regular file `source` (the resolved form of `path`) opened to be
// copied from, with its status in `info`; throws when it cannot be read or
// is no regular file. `flags` are added to the opening's own.
int OpenCopySource(const std::string& source, const std::string& path, int flags,
                   struct stat& info) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  if (in < 0) ThrowErrno(errno, "Impossibile leggere", path);
  if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(in);
    throw RunError(kErrFileNotFound, "File non trovato: " + path);
  }
  return in;
}

// The whole content of `in` into the new, empty file `out`: a clone sharing
// the source's blocks where the filesystem has them (no data moves), else
// the kernel's copy (no trip through our memory; a file server copies on its
// side), else read and write. 0 or an errno.
int CopyContent(int in, int out) {
#ifdef FICLONE
  if (ioctl(out, FICLONE, in) == 0) return 0;
#endif
  for (;;) {
    ssize_t copied = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) break;  // the end, or a filesystem that says so falsely: read on
    if (errno == EINTR) continue;
    // Not between these two files: read and write from where it got.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF || errno == EPERM)
      break;
    return errno;
  }
  constexpr size_t kCopyBuffer = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);  // not zero-filled: read() fills it
  for (;;) {
    ssize_t got = read(in, buffer.get(), kCopyBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (int error = WriteFully(out, buffer.get(), static_cast<size_t>(got)); error != 0)
      return error;
  }
}

}  // namespace

void PosixFiles::Copy(const std::string& from, const std::string& to) {
  CopyOne(from, to, true);
}

void PosixFiles::CopyUnflushed(const std::string& from, const std::string& to) {
  CopyOne(from, to, false);
}

void PosixFiles::CopyOne(const std::string& from, const std::string& to, bool flush) {
  std::string source = Resolve(from);
  std::string destination = Resolve(to);
  struct stat info;
  int in = OpenCopySource(source, from, 0, info);
  int out = CreateExclusive(destination, info.st_mode & 0777);
  if (out < 0) {
    int error = errno;
    close(in);
    if (error == EEXIST || error == ELOOP)
      throw RunError(kErrFileExists, "File già esistente: " + to);
    ThrowErrno(error, "Impossibile scrivere", to);
  }
  int error = CopyContent(in, out);
  // Like CopyFile, the copy keeps the source's time of last write.
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (error == 0) futimens(out, times);
  if (error == 0) {
    if (flush) {
      // On disk before the call returns, so a copy renamed into place
      // afterwards is whole even if the machine stops.
      if (fsync(out) != 0) error = errno;
    } else {
      // The disk starts on it now; FlushToDisk waits for it later.
      sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  close(in);
  // A failed copy takes back its partial file and the space it holds.
  if (error != 0) RemoveOwn(out, destination);
  if (close(out) != 0 && error == 0) {
    error = errno;
    unlink(destination.c_str());
  }
  if (error != 0) ThrowErrno(error, "Copia non riuscita verso", to);
}

namespace {

// A kept file read by this process through its own descriptor, by way of
// /proc/self/fd; the descriptor closes with it.
class DescriptorFile : public SealedFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}
  ~DescriptorFile() override { close(fd_); }
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;
  const std::string& Path() const override { return path_; }

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// The sealed copy: a file with no name in any folder, removed by the system
// when its descriptor closes.
class SealedCopy final : public DescriptorFile {
 public:
  using DescriptorFile::DescriptorFile;
};

// An errno that says the filesystem makes no unnamed files.
bool NoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A new file in `folder` that no process can open by a name: made without
// one where the filesystem can (and never to be given one, O_EXCL, unless
// `nameable`: then this process alone may name it, through its descriptor), else
// made under a name of its own with no rights for anyone, its name removed
// at once, and kept only when no other process opened it meanwhile. -1 with
// errno set when neither can be made.
int CreateUnnamed(const std::string& folder, bool nameable = false) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | (nameable ? 0 : O_EXCL) | O_CLOEXEC, 0600);
  if (fd >= 0 || !NoUnnamedFiles(errno)) return fd;
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string name = folder + "/.qdlulir-sigillo-";
    for (unsigned char byte : random) name += "0123456789abcdef"[byte & 0x0F];
    fd = CreateExclusive(name, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Another process of the user could open the name before it goes: a
    // write lease is granted only to the file's sole opener.
    error = unlink(name.c_str()) == 0 ? 0 : errno;
    if (error == 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (error == 0 && (errno == EAGAIN || errno == EBUSY)) {
      error = EBUSY;
    }
    // A filesystem without leases (a file server's) has only the name's
    // moment and its lack of rights to go by.
    if (error == 0) return fd;
    close(fd);
    break;
  }
  errno = error;
  return -1;
}

}  // namespace

std::unique_ptr<SealedFile> PosixFiles::Seal(const std::string& path) {
  // No process of the user may reach this process's descriptors through
  // /proc/<pid>/fd, or trace it, from here on: the copy's only way in.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::string source = Resolve(path);
  struct stat info;
  int in = OpenCopySource(source, path, O_NOFOLLOW, info);
  // Beside the package, on its volume: no memory of the package's size.
  const size_t slash = source.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : source.substr(0, slash);
  int out = CreateUnnamed(folder);
  if (out < 0) {
    const int error = errno;
    close(in);
    ThrowErrno(error, "Impossibile creare la copia sigillata del pacchetto nella cartella", folder);
  }
  int error = CopyContent(in, out);
  close(in);
  // The copy looks like the file to whoever copies it on (mode, time of
  // last write).
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (error == 0 && (fchmod(out, info.st_mode & 0777) != 0 || futimens(out, times) != 0))
    error = errno;
  if (error != 0) {
    close(out);
    ThrowErrno(error, "Copia sigillata non riuscita di", path);
  }
  return std::make_unique<SealedCopy>(out);
}

namespace {

// A sealed copy written by this process: the unnamed file, written to, then
// given the mode and the time of last write of the file it stands for.
class PosixSealWriter final : public SealWriter {
 public:
  PosixSealWriter(int fd, std::function<std::string(const std::string&)> resolve)
      : fd_(fd), resolve_(std::move(resolve)) {}
  ~PosixSealWriter() override {
    if (fd_ >= 0) close(fd_);
  }
  PosixSealWriter(const PosixSealWriter&) = delete;
  PosixSealWriter& operator=(const PosixSealWriter&) = delete;

  void Write(const void* data, size_t length) override {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t written = write(fd_, next, length);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) ThrowErrno(written < 0 ? errno : ENOSPC, "Copia sigillata non riuscita", "");
      next += written;
      length -= static_cast<size_t>(written);
    }
  }

  std::unique_ptr<SealedFile> Keep(const std::string& like) override {
    const std::string native = resolve_(like);
    struct stat info;
    if (lstat(native.c_str(), &info) != 0) ThrowErrno(errno, "Copia sigillata non riuscita di", like);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (fchmod(fd_, info.st_mode & 0777) != 0 || futimens(fd_, times) != 0)
      ThrowErrno(errno, "Copia sigillata non riuscita di", like);
    auto sealed = std::make_unique<SealedCopy>(fd_);
    fd_ = -1;
    return sealed;
  }

 private:
  int fd_;
  std::function<std::string(const std::string&)> resolve_;
};

}  // namespace

std::unique_ptr<SealWriter> PosixFiles::NewSeal(const std::string& folder, bool nameable) {
  // As Seal: the copy's only way in is this process's descriptor.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::string native = Resolve(folder);
  int fd = CreateUnnamed(native, nameable);
  if (fd < 0)
    ThrowErrno(errno, "Impossibile creare la copia sigillata del pacchetto nella cartella", folder);
  return std::make_unique<PosixSealWriter>(fd, [this](const std::string& path) {
    return Resolve(path);
  });
}

namespace {

// A kept file's lease is being broken: whoever opened it for writing is let
// through now rather than after the system's wait; the keeper finds the
// lease gone.
void LetWriterThrough(int, siginfo_t* info, void*) {
  if (info != nullptr) fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
}

// Takes a read lease on `fd`, which no descriptor open for writing may
// share: the system takes it back as soon as any process opens the file for
// writing or empties it. False where the file system gives no leases.
bool TakeReadLease(int fd) {
  static std::once_flag handler;
  std::call_once(handler, [] {
    struct sigaction action {};
    action.sa_sigaction = LetWriterThrough;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  });
  if (fcntl(fd, F_SETSIG, SIGIO) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  // The lease tells the thread that took it, which may end before the
  // lease does (a decoding worker's): the process is told instead.
  struct f_owner_ex owner {F_OWNER_PID, getpid()};
  fcntl(fd, F_SETOWN_EX, &owner);
  return true;
}

// A file kept in place: read through a descriptor of its own that holds a
// read lease; the lease gone, some process opened the file for writing.
class LeasedFile final : public DescriptorFile {
 public:
  using DescriptorFile::DescriptorFile;
  using DescriptorFile::fd;
  bool Unchanged() const override { return fcntl(fd(), F_GETLEASE) == F_RDLCK; }
};

// Whether a file made new in `folder` would get what a file moved there
// does not have: the folder's group (a folder marked to hand its group
// down, whose group is not `file`'s) or rights the folder hands down.
bool NewFilesInheritThere(const std::string& folder, const struct stat& file) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return true;
  if ((info.st_mode & S_ISGID) != 0 && info.st_gid != file.st_gid) return true;
  const ssize_t rights = getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0);
  return rights > 0 || (rights < 0 && errno != ENODATA && errno != ENOTSUP);
}

}  // namespace

std::unique_ptr<SealedFile> PosixFiles::KeepUnnamed(intptr_t handle) {
  // A descriptor of our own on the same open file: the lease is that open
  // file's, and lasts while this one does.
  const int fd = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (!TakeReadLease(fd)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<LeasedFile>(fd);
}

void PosixFiles::StartFlush(const SealedFile& kept) {
  // Only a file kept in place can be moved into a folder: a seal's bytes
  // are only ever copied, and never need the disk.
  if (const auto* leased = dynamic_cast<const LeasedFile*>(&kept))
    sync_file_range(leased->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool PosixFiles::MoveKept(const SealedFile& kept, const std::string& from, const std::string& to) {
  const auto* leased = dynamic_cast<const LeasedFile*>(&kept);
  if (leased == nullptr || !leased->Unchanged()) return false;
  std::string source;
  std::string destination;
  try {
    source = Resolve(from);
    destination = Resolve(to);
  } catch (const RunError&) {
    return false;
  }
  struct stat held;
  const size_t slash = destination.find_last_of('/');
  if (fstat(leased->fd(), &held) != 0 || held.st_nlink != 1 || !StillNamed(leased->fd(), source) ||
      slash == std::string::npos ||
      NewFilesInheritThere(slash == 0 ? "/" : destination.substr(0, slash), held))
    return false;
  // No other process may reach the file through this process's descriptors.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The descriptor's file itself, followed through /proc/self/fd: whatever
  // was put at `from` meanwhile is not what gets the name.
  if (linkat(AT_FDCWD, leased->Path().c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return false;
  // Its old name goes; a name given it elsewhere in the meantime (a link
  // counts, a rename of its folder too) leaves it where it was.
  const bool moved = StillNamed(leased->fd(), source) && unlink(source.c_str()) == 0 &&
                     fstat(leased->fd(), &held) == 0 && held.st_nlink == 1;
  if (!moved && StillNamed(leased->fd(), destination)) unlink(destination.c_str());
  return moved;
}

bool PosixFiles::KeepsUnnamed(const std::string& folder) {
  std::string native;
  try {
    native = Resolve(folder);
  } catch (const RunError&) {
    return false;
  }
  const int written = open(native.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (written < 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(written);
  const int reading = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  close(written);
  if (reading < 0) return false;
  const bool leased = TakeReadLease(reading);
  close(reading);
  return leased;
}

std::optional<std::string> PosixFiles::ChangeMark(const std::string& path) {
  const std::optional<std::string> native = drives_.ToNative(path);
  struct stat info;
  if (!native || lstat(native->c_str(), &info) != 0) return std::nullopt;
  // The time of the last change is the system's own, set by every write
  // (and no process may set it back); once asked for, the next change gets
  // a later one.
  std::string mark;
  for (const auto value : {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino),
                           static_cast<int64_t>(info.st_size),
                           static_cast<int64_t>(info.st_ctim.tv_sec),
                           static_cast<int64_t>(info.st_ctim.tv_nsec),
                           static_cast<int64_t>(info.st_mtim.tv_sec),
                           static_cast<int64_t>(info.st_mtim.tv_nsec)})
    mark.append(std::to_string(value)).push_back(':');
  return mark;
}

bool PosixFiles::NameSealed(const SealedFile& sealed, const std::string& to) {
  const auto* copy = dynamic_cast<const SealedCopy*>(&sealed);
  const std::optional<std::string> destination = drives_.ToNative(to);
  // The descriptor's file itself, followed through /proc/self/fd; a copy
  // made never to be named (O_EXCL) refuses (ENOENT).
  return copy != nullptr && destination &&
         linkat(AT_FDCWD, copy->Path().c_str(), AT_FDCWD, destination->c_str(),
                AT_SYMLINK_FOLLOW) == 0;
}

void PosixFiles::FlushToDisk(const std::vector<std::string>& paths) {
  // Each file's writeback is under way already: the waits overlap.
  for (const std::string& path : paths) {
    std::string native = Resolve(path);
    int fd = open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) ThrowErrno(errno, "Copia non riuscita verso", path);
    int error = fsync(fd) != 0 ? errno : 0;
    close(fd);
    if (error != 0) ThrowErrno(error, "Copia non riuscita verso", path);
  }
}

}  // namespace qd
