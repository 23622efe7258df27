// POSIX side of the unzip library's system layer: file descriptors relative
// to the destination folder, opened with O_NOFOLLOW all the way down, so no
// link already in the destination is ever followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ziplib/zip_system.h"

namespace qd::ziplib {
namespace {

// AllowNamelessFiles sets this, and NewFile reads it before each O_TMPFILE attempt.
std::atomic<bool> g_nameless_allowed{true};

// A second line of defence behind the name checks: one plain component only.
bool PlainComponent(const std::string& name) {
  // With one plain component, an openat relative to a folder descriptor can neither climb out nor
  // descend more than one level.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string ErrnoText(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

class PosixInput : public ArchiveInput {
 public:
  PosixInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixInput() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override {
    // The test is written as length > size_ - offset so that offset + length cannot overflow.
    // offset == size_ with length 0 passes.
    if (offset > size_ || length > size_ - offset) return false;
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
      // Short reads continue from where they stopped and EINTR is retried; a return of 0 (the file
      // got shorter) fails the read.
      ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// A new file: nameless (O_TMPFILE) where the system allows it, linked into
// its folder by Commit; otherwise under a temporary name renamed by Commit.
// Either way nothing half-written ever carries the final name, and a
// nameless file leaves no trace even when the process dies.
class PosixFile : public OutputFile {
 public:
  PosixFile(int dir_fd, int fd, std::string temp_name)
      : dir_fd_(dir_fd), fd_(fd), temp_name_(std::move(temp_name)) {}
  // Closing the last descriptor of a nameless file discards it. A named temporary file is unlinked
  // unless it was committed.
  ~PosixFile() override {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  bool Write(const void* data, size_t length, std::string* error) override {
    auto* in = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t n = write(fd_, in, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = ErrnoText("cannot write", errno);
        return false;
      }
      in += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Finish(int64_t mtime, std::string* error) override {
    if (mtime != 0) {
      // Access and modification times both become mtime, with whole seconds only.
      timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
      futimens(fd_, times);
    }
    // Only a named file closes here; a nameless one keeps its descriptor, because Commit links it
    // through /proc/self/fd.
    if (!temp_name_.empty()) {
      int rc = close(fd_);
      fd_ = -1;
      if (rc != 0) {
        *error = ErrnoText("cannot write", errno);
        return false;
      }
    }
    return true;
  }
  intptr_t ReadOnlyUnnamed() override {
    if (!temp_name_.empty() || fd_ < 0) return -1;
    // The same file opened anew for reading; the writing descriptor goes,
    // and the new one names it when it is committed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // Reopening through /proc gives a new read-only open file description of the same inode; this
    // descriptor is the one Commit later links.
    const int reading = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0) return -1;
    close(fd_);
    fd_ = reading;
    return fd_;
  }
  bool Commit(const std::string& name, std::string* error) override {
    // A name with "/" or ".." is refused before any link or rename, whatever the caller checked.
    if (!PlainComponent(name)) {
      *error = "invalid file name";
      return false;
    }
    if (temp_name_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      // AT_SYMLINK_FOLLOW makes linkat resolve the /proc entry to the unnamed inode and give it
      // `name`; it fails with EEXIST when the name is taken.
      if (linkat(AT_FDCWD, self.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        committed_ = true;
        return Close(error);
      }
      if (errno != EEXIST) {
        *error = ErrnoText("cannot create " + name, errno);
        return false;
      }
      // Replacing a file: link under a temporary name, then rename over it.
      static std::atomic<uint64_t> counter{0};
      // The "-r" keeps these names apart from NewFile's, and the pid and counter keep them
      // distinct across processes and threads.
      std::string temp = ".qdunzip-" + ProcessId() + "-r" + std::to_string(counter++) + ".tmp";
      if (linkat(AT_FDCWD, self.c_str(), dir_fd_, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        *error = ErrnoText("cannot create " + name, errno);
        return false;
      }
      temp_name_ = temp;
    }
    // rename replaces an existing file at `name` in one step, so readers see either the old file
    // or the whole new one.
    if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name.c_str()) != 0) {
      *error = ErrnoText("cannot rename", errno);
      return false;
    }
    // Set before Close, so the destructor never unlinks a file that already carries its final
    // name, even when the close fails.
    committed_ = true;
    return Close(error);
  }

  static std::string ProcessId() {
    // The pid is formatted once per process and reused for every temporary name.
    static const std::string pid = std::to_string(getpid());
    return pid;
  }

 private:
  bool Close(std::string* error) {
    if (fd_ < 0) return true;
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) {
      *error = ErrnoText("cannot write", errno);
      return false;
    }
    return true;
  }

  int dir_fd_;
  int fd_;
  std::string temp_name_;
  bool committed_ = false;
};

NodeInfo StatAt(int dir_fd, const char* name) {
  struct stat st;
  NodeInfo info;
  // Any fstatat failure, not only a missing name, reads as kMissing with mtime 0.
  // AT_SYMLINK_NOFOLLOW reports a link as itself.
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return info;
  info.mtime = static_cast<int64_t>(st.st_mtime);
  if (S_ISLNK(st.st_mode)) {
    info.kind = NodeKind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = NodeKind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = NodeKind::kFile;
  } else {
    info.kind = NodeKind::kOther;
  }
  return info;
}

class PosixFolder : public OutputFolder {
 public:
  explicit PosixFolder(int fd) : fd_(fd) {}
  ~PosixFolder() override { close(fd_); }
  int fd() const { return fd_; }

  NodeInfo Stat(const std::string& name) override {
    // A name that is not plain reads as kOther, so the caller treats it as something in the way.
    if (!PlainComponent(name)) return NodeInfo{NodeKind::kOther, 0};
    return StatAt(fd_, name.c_str());
  }

  std::unique_ptr<OutputFile> NewFile(uint32_t mode, std::string* error) override {
    // Probed once per process: Commit and ReadOnlyUnnamed need /proc/self/fd to reach a nameless
    // file.
    static std::atomic<bool> nameless_works{access("/proc/self/fd", X_OK) == 0};
    static std::atomic<uint64_t> counter{0};
    // The low nine bits of mode are kept and owner read/write is always added so the file can be
    // written; for example 0444 gives 0644. A mode of 0 gives 0666, and the umask applies in
    // either case.
    mode_t permissions = mode != 0 ? static_cast<mode_t>(mode & 0777) | S_IRUSR | S_IWUSR : 0666;
#ifdef O_TMPFILE
    if (nameless_works.load(std::memory_order_relaxed) && g_nameless_allowed.load()) {
      // Opening "." with O_TMPFILE creates a file in this folder with no name.
      int fd = openat(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, permissions);
      if (fd >= 0) {
        return std::make_unique<PosixFile>(fd_, fd, std::string());
      }
      // These codes mean the file system or kernel lacks O_TMPFILE. The flag is static, so every
      // later file in every folder takes the named way.
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        nameless_works = false;  // this file system cannot: named files from now on
      } else {
        *error = ErrnoText("cannot create a file", errno);
        return nullptr;
      }
    }
#endif
    // O_EXCL with O_NOFOLLOW only ever creates a new file, never opens an existing one or a link's
    // target. On EEXIST the next counter value is tried, up to 100 names.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp_name =
          ".qdunzip-" + PosixFile::ProcessId() + "-" + std::to_string(counter++) + ".tmp";
      int fd = openat(fd_, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      permissions);
      if (fd >= 0) return std::make_unique<PosixFile>(fd_, fd, temp_name);
      if (errno != EEXIST) {
        *error = ErrnoText("cannot create a file", errno);
        return nullptr;
      }
    }
    *error = "cannot create a temporary file";
    return nullptr;
  }

 private:
  int fd_;
};

class PosixRoot : public OutputRoot {
 public:
  explicit PosixRoot(int fd) : fd_(fd) {}
  ~PosixRoot() override { close(fd_); }

  std::shared_ptr<OutputFolder> OpenFolder(const std::vector<std::string>& parts, bool create,
                                           bool* unsafe, std::string* error) override {
    *unsafe = false;
    // The walk starts from a duplicate so that closing each step's descriptor never closes the
    // root's own.
    int fd = dup(fd_);
    if (fd < 0) {
      *error = ErrnoText("cannot open the destination", errno);
      return nullptr;
    }
    for (const std::string& part : parts) {
      if (!PlainComponent(part)) {
        close(fd);
        *unsafe = true;
        *error = "invalid folder name";
        return nullptr;
      }
      // O_NOFOLLOW with O_DIRECTORY fails on a link or a non-folder, so each step stays inside the
      // destination.
      int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        // EEXIST is tolerated when another thread made the folder in between; the reopen below
        // uses the same flags either way.
        if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
          *error = ErrnoText("cannot create folder " + part, errno);
          close(fd);
          return nullptr;
        }
        next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // errno is saved before StatAt and close can overwrite it.
        int code = errno;
        NodeInfo info = StatAt(fd, part.c_str());
        close(fd);
        if (info.kind == NodeKind::kLink) {
          *unsafe = true;
          *error = "folder " + part + " is a link";
        } else if (info.kind != NodeKind::kMissing && info.kind != NodeKind::kFolder) {
          *unsafe = true;
          *error = part + " is not a folder";
        } else {
          *error = ErrnoText("cannot open folder " + part, code);
        }
        return nullptr;
      }
      // Only the descriptor of the innermost folder survives the walk; empty `parts` gives the
      // destination itself.
      close(fd);
      fd = next;
    }
    return std::make_shared<PosixFolder>(fd);
  }

  uint64_t FreeSpace() override {
    struct statvfs st;
    if (fstatvfs(fd_, &st) != 0) return UINT64_MAX;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ArchiveInput> OpenArchiveFile(const std::string& native_path, std::string* error) {
  int fd = open(native_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot open " + native_path, errno);
    return nullptr;
  }
  struct stat st;
  // Only a regular file is accepted, and its size is fixed here; ReadAt bounds every read by it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "cannot open " + native_path + ": not a file";
    return nullptr;
  }
  return std::make_unique<PosixInput>(fd, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<OutputRoot> OpenOutputRoot(const std::string& native_path, std::string* error) {
  int fd = open(native_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Create the destination and its missing parents.
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
      // The search starts at pos + 1, so a leading "/" yields no empty prefix. "/a/b" creates "/a"
      // and then "/a/b". mkdir errors are ignored, and the open after the loop reports what
      // failed.
      pos = native_path.find('/', pos + 1);
      partial = native_path.substr(0, pos);
      if (!partial.empty()) mkdir(partial.c_str(), 0777);
    }
    fd = open(native_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    *error = ErrnoText("cannot open destination folder " + native_path, errno);
    return nullptr;
  }
  return std::make_unique<PosixRoot>(fd);
}

void AllowNamelessFiles(bool allow) { g_nameless_allowed = allow; }

// The POSIX code page is UTF-8, so these conversions return their input unchanged.
std::string Utf8ToSystem(const std::string& utf8) { return utf8; }
std::string SystemToUtf8(const std::string& text) { return text; }
std::string Utf8ToSystemMessage(const std::string& utf8) { return utf8; }

}  // namespace qd::ziplib
