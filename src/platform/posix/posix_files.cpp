#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

bool HasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

bool IsHiddenName(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name != "..";
}

// Names compared in capitals, byte by byte, without building copies: this
// runs n log n times per folder.
bool ListingOrder(const DirEntry& a, const DirEntry& b) {
  const size_t size = std::min(a.name.size(), b.name.size());
  const char* x = a.name.data();
  const char* y = b.name.data();
  for (size_t i = 0; i < size; ++i) {
    unsigned char cx = static_cast<unsigned char>(AsciiUpper(x[i]));
    unsigned char cy = static_cast<unsigned char>(AsciiUpper(y[i]));
    if (cx != cy) return cx < cy;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;  // names equal in capitals keep a fixed order
}

// Sorts by a key of the first eight capitals, falling back to the whole
// names only where those agree: most comparisons are one integer compare, and
// the entries themselves are moved once.
void SortInListingOrder(std::vector<DirEntry>& entries) {
  struct Key {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Key> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    uint64_t prefix = 0;
    for (size_t k = 0; k < 8; ++k) {
      unsigned char c = k < name.size() ? static_cast<unsigned char>(AsciiUpper(name[k])) : 0;
      prefix = (prefix << 8) | c;
    }
    keys[i] = {prefix, static_cast<uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&entries](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return ListingOrder(entries[a.index], entries[b.index]);
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (const Key& key : keys) sorted.push_back(std::move(entries[key.index]));
  entries = std::move(sorted);
}

// Where a folder lives: its filesystem and, where the kernel tells, the mount
// it belongs to. A bind mount keeps the filesystem of its source, so only the
// mount tells it apart.
struct Placement {
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  uint64_t mount = 0;
  bool has_mount = false;
};

bool PlacementOf(int dir_fd, const char* name, int flags, Placement& placement) {
  struct statx info;
  if (statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &info) != 0)
    return false;
  placement.dev_major = info.stx_dev_major;
  placement.dev_minor = info.stx_dev_minor;
  placement.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
  placement.mount = info.stx_mnt_id;
  return true;
}

bool OnAnotherMount(const Placement& folder, const Placement& entry) {
  if (folder.dev_major != entry.dev_major || folder.dev_minor != entry.dev_minor) return true;
  return folder.has_mount && entry.has_mount && folder.mount != entry.mount;
}

class VectorListing final : public DirListing {
 public:
  explicit VectorListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  bool Next(DirEntry& entry) override {
    if (next_ >= entries_.size()) return false;
    entry = std::move(entries_[next_++]);
    return true;
  }

 private:
  std::vector<DirEntry> entries_;
  size_t next_ = 0;
};

bool Wanted(uint32_t attributes, uint32_t with_attributes) {
  // Hidden, system and folder entries only when asked for, as FindFirstFile
  // with the attribute filter of the application's Dir().
  uint32_t restricted = attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (restricted & ~with_attributes) == 0;
}

int WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` still names the file open as `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

// Opens `path` as a new file: O_EXCL refuses any existing entry, and with it
// a symbolic link, dangling or not.
int CreateExclusive(const std::string& path, mode_t mode) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
              mode);
}

// Removes the file we created as `fd`, unless something else took its name.
void RemoveOwn(int fd, const std::string& path) {
  if (StillNamed(fd, path)) unlink(path.c_str());
}

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// The lock file is removed while the lock is still held, so that a process
// waiting for it finds the name gone and makes a new file, rather than
// locking the one being removed.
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

}  // namespace

bool ListingMaskMatch(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  // Iterative match with backtracking to the last star.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || AsciiUpper(pattern[p]) == AsciiUpper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // "name.*" also matches "name" with no extension, as on Windows.
  if (p + 2 == pattern.size() && pattern[p] == '.' && pattern[p + 1] == '*') return true;
  return p == pattern.size();
}

uint32_t AttributesFromMode(const std::string& name, unsigned mode, bool is_link,
                            bool target_is_dir) {
  uint32_t attributes = 0;
  if (is_link) {
    attributes |= kAttrReparsePoint;
    if (target_is_dir) attributes |= kAttrDirectory;
  } else if (S_ISDIR(mode)) {
    attributes |= kAttrDirectory;
  } else if (!S_ISREG(mode)) {
    attributes |= kAttrSystem;  // devices, sockets, pipes
  }
  if (IsHiddenName(name)) attributes |= kAttrHidden;
  if ((mode & S_IWUSR) == 0 && !S_ISDIR(mode)) attributes |= kAttrReadOnly;
  if (attributes == 0) attributes = kAttrArchive;
  return attributes;
}

[[noreturn]] void ThrowErrno(int error, const std::string& what, const std::string& path) {
  int number = kErrPathFileAccess;
  switch (error) {
    case ENOENT:
      number = kErrFileNotFound;
      break;
    case ENOTDIR:
    case ENAMETOOLONG:  // as Windows reports a path past its length limit
      number = kErrPathNotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
      number = kErrPermission;
      break;
    case EEXIST:
    case ENOTEMPTY:
      number = kErrPathFileAccess;
      break;
    case EIO:
    case ENOSPC:
      number = kErrDeviceIo;
      break;
    default:
      break;
  }
  throw RunError(number, what + " " + path + ": " + std::strerror(error));
}

std::string PosixFiles::Resolve(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) throw RunError(kErrPathNotFound, "Unità non trovata: " + path);
  return *native;
}

std::string PosixFiles::NativePath(const std::string& path) { return Resolve(path); }

namespace {

// Whether an entry of an open folder is a mount point. The folder's own
// placement is read at the first sub-folder asked about; an entry that
// cannot be examined counts as staying on the folder's mount.
class MountCheck {
 public:
  explicit MountCheck(DIR* dir) : dir_(dir) {}
  bool IsMountPoint(const char* entry_name) {
    if (!have_placement_) {
      if (!PlacementOf(dirfd(dir_), "", AT_EMPTY_PATH, placement_)) return false;
      have_placement_ = true;
    }
    Placement inner;
    return PlacementOf(dirfd(dir_), entry_name, AT_SYMLINK_NOFOLLOW, inner) &&
           OnAnotherMount(placement_, inner);
  }

 private:
  DIR* dir_;
  bool have_placement_ = false;
  Placement placement_;
};

// The attributes of one listed entry, or nothing when it is not listed.
std::optional<uint32_t> ListedAttributes(DIR* dir, const dirent& entry, const std::string& name,
                                         bool dots, uint32_t with_attributes, MountCheck& mounts) {
  const char* raw = entry.d_name;
  uint32_t attributes;
  if (dots) {
    attributes = kAttrDirectory;
  } else if (entry.d_type == DT_REG) {
    // The common case needs no stat: type and name tell what the listing's
    // callers look at. (The read-only bit needs the mode and is reported by
    // Attributes() only.)
    attributes = AttributesFromMode(name, S_IFREG | 0600, false, false);
  } else if (entry.d_type == DT_DIR) {
    attributes = AttributesFromMode(name, S_IFDIR | 0700, false, false);
    if (!Wanted(attributes, with_attributes)) return std::nullopt;
    // A mount point (another filesystem, or a bind mount) is shown the way
    // Windows shows a volume mounted in a folder: as a reparse point.
    if (mounts.IsMountPoint(raw)) attributes |= kAttrReparsePoint;
  } else {
    struct stat info;
    if (fstatat(dirfd(dir), raw, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    bool is_link = S_ISLNK(info.st_mode);
    bool target_is_dir = false;
    if (is_link) {
      struct stat target;
      target_is_dir = fstatat(dirfd(dir), raw, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    attributes = AttributesFromMode(name, info.st_mode, is_link, target_is_dir);
    if (S_ISDIR(info.st_mode)) {
      if (mounts.IsMountPoint(raw)) attributes |= kAttrReparsePoint;
    }
  }
  if (!Wanted(attributes, with_attributes)) return std::nullopt;
  return attributes;
}

// The order of an NTFS folder: "." and ".." first, then the names compared
// in capitals.
std::vector<DirEntry> InListingOrder(std::vector<DirEntry> entries,
                                     std::vector<DirEntry> dot_entries) {
  SortInListingOrder(entries);
  std::sort(dot_entries.begin(), dot_entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name.size() < b.name.size(); });
  entries.insert(entries.begin(), std::make_move_iterator(dot_entries.begin()),
                 std::make_move_iterator(dot_entries.end()));
  return entries;
}

}  // namespace

std::unique_ptr<DirListing> PosixFiles::List(const std::string& pattern,
                                             uint32_t with_attributes) {
  size_t cut = pattern.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
  std::string mask = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  if (mask.empty()) return std::make_unique<VectorListing>(std::vector<DirEntry>());
  if (!HasWildcard(mask)) return ListExactName(pattern, with_attributes);

  std::string dir_path;
  DIR* dir = OpenFolderToList(folder, &dir_path);
  if (dir == nullptr) return std::make_unique<VectorListing>(std::vector<DirEntry>());
  // A drive root lists no "." and "..".
  const bool is_root = drives_.IsDriveFolder(dir_path);
  MountCheck mounts(dir);
  std::vector<DirEntry> entries;
  std::vector<DirEntry> dot_entries;
  int read_error = 0;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    const char* raw = entry->d_name;
    bool dots = raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'));
    if (dots && is_root) continue;
    // A name holding "\" cannot be written in the tool's paths: it would
    // name another entry. Such entries are left out.
    if (std::strchr(raw, '\\') != nullptr) continue;
    std::string name = raw;
    if (!ListingMaskMatch(mask, name)) continue;
    std::optional<uint32_t> attributes =
        ListedAttributes(dir, *entry, name, dots, with_attributes, mounts);
    if (!attributes) continue;
    (dots ? dot_entries : entries).push_back({std::move(name), *attributes});
  }
  closedir(dir);
  // A folder removed while it was read ends its listing quietly.
  if (read_error != 0 && read_error != ENOENT) ThrowErrno(read_error, "Impossibile elencare", folder);
  return std::make_unique<VectorListing>(InListingOrder(std::move(entries), std::move(dot_entries)));
}

std::unique_ptr<DirListing> PosixFiles::ListExactName(const std::string& pattern,
                                                      uint32_t with_attributes) {
  // At most one entry, found without regard to case.
  std::vector<DirEntry> entries;
  auto attributes = Attributes(pattern);
  if (attributes && Wanted(*attributes, with_attributes)) {
    std::string native = Resolve(pattern);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    size_t slash = native.find_last_of('/');
    entries.push_back({native.substr(slash + 1), *attributes});
  }
  return std::make_unique<VectorListing>(std::move(entries));
}

DIR* PosixFiles::OpenFolderToList(const std::string& folder, std::string* dir_path) {
  // The folder as written first: a search builds its paths from the names
  // it was given, so the case-insensitive walk is needed only when the
  // caller spelled a name differently.
  const std::string folder_path = folder.empty() ? std::string(".") : folder;
  auto as_written = drives_.ToNativeAsWritten(folder_path);
  if (!as_written) return nullptr;
  *dir_path = as_written->empty() ? std::string("/") : *as_written;
  DIR* dir = opendir(dir_path->c_str());
  if (dir == nullptr && (errno == ENOENT || errno == ENOTDIR)) {
    auto resolved = drives_.ToNative(folder_path);
    if (resolved && *resolved != *dir_path) {
      *dir_path = resolved->empty() ? std::string("/") : *resolved;
      dir = opendir(dir_path->c_str());
    } else {
      errno = ENOENT;
    }
  }
  if (dir == nullptr && errno != ENOENT && errno != ENOTDIR)
    ThrowErrno(errno, "Impossibile elencare", folder);
  return dir;
}

std::optional<uint32_t> PosixFiles::Attributes(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return std::nullopt;
  std::string target = *native;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) return std::nullopt;
  bool is_link = S_ISLNK(info.st_mode);
  bool target_is_dir = false;
  if (is_link) {
    struct stat pointed;
    target_is_dir = stat(target.c_str(), &pointed) == 0 && S_ISDIR(pointed.st_mode);
  }
  std::string name = target.substr(target.find_last_of('/') + 1);
  return AttributesFromMode(name, info.st_mode, is_link, target_is_dir);
}

bool PosixFiles::CanOpenForReading(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return false;
  // Non-blocking, so that a named pipe does not hang the caller until a
  // writer comes; only ordinary files count.
  int fd = open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  return ok;
}

void PosixFiles::CreateFolder(const std::string& path) {
  std::string native = Resolve(path);
  if (mkdir(native.c_str(), 0777) != 0) {
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile creare la cartella", path);
  }
}

void PosixFiles::RemoveFolder(const std::string& path) {
  std::string native = Resolve(path);
  if (rmdir(native.c_str()) != 0) ThrowErrno(errno, "Impossibile rimuovere la cartella", path);
}

void PosixFiles::Delete(const std::string& path) {
  std::string native = Resolve(path);
  struct stat info;
  if (lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw RunError(kErrFileNotFound, "File non trovato: " + path);
  if (unlink(native.c_str()) != 0) ThrowErrno(errno, "Impossibile eliminare", path);
}

namespace {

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
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) ThrowErrno(errno, "Impossibile leggere", from);
  struct stat info;
  if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(in);
    throw RunError(kErrFileNotFound, "File non trovato: " + from);
  }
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

void PosixFiles::CreateNew(const std::string& path) {
  std::string native = Resolve(path);
  int fd = CreateExclusive(native, 0666);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP)
      throw RunError(kErrFileExists, "File già esistente: " + path);
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile creare", path);
  }
  close(fd);
}

std::optional<uint64_t> PosixFiles::FileSize(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::optional<uint64_t> PosixFiles::LastWriteTime(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

std::optional<uint64_t> PosixFiles::FreeSpace(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct statvfs info;
  if (!native || statvfs(native->c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::string> PosixFiles::Volume(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  return std::to_string(static_cast<uint64_t>(info.st_dev));
}

std::unique_ptr<FileLock> PosixFiles::Lock(const std::string& path, int wait_ms) {
  const std::string native = Resolve(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int links_removed = 0;
  for (;;) {
    // flock, not a byte-range lock: it works on a descriptor opened for
    // reading only (a lock file another user left), and NFS and SMB clients
    // pass it on to the server.
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(native.c_str(), O_RDWR | kFlags, 0666);
    if (fd < 0 && errno == EACCES) fd = open(native.c_str(), O_RDONLY | kFlags, 0666);
    if (fd < 0) {
      // A link planted at the name: the link goes, its target is never touched.
      if (errno == ELOOP && links_removed++ < 3 && unlink(native.c_str()) == 0) continue;
      ThrowErrno(errno, "Impossibile creare il file di blocco", path);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      throw RunError(kErrPathFileAccess, "Il file di blocco non è un file: " + path);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder before us may have removed the file just as we opened it:
      // then the lock is on a file nobody else will look at.
      if (StillNamed(fd, native)) return std::make_unique<PosixFileLock>(fd, native);
      close(fd);
      continue;
    }
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK && error != EINTR) ThrowErrno(error, "Impossibile bloccare", path);
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kLockRetry);
  }
}

bool PosixFiles::LockHeld(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return false;
  int fd = open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // releases the lock if the test took it
  return held;
}

void PosixFiles::Rename(const std::string& from, const std::string& to) {
  std::string source = Resolve(from);
  std::string destination = Resolve(to);
  if (rename(source.c_str(), destination.c_str()) != 0)
    ThrowErrno(errno, "Impossibile rinominare", from);
}

void PosixFiles::Append(const std::string& path, const std::string& bytes) {
  std::string native = Resolve(path);
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile aprire", path);
  }
  int error = WriteFully(fd, bytes.data(), bytes.size());
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ThrowErrno(error, "Scrittura non riuscita su", path);
}

std::string PosixFiles::ReadAll(const std::string& path) {
  std::string content;
  ReadInPieces(path, [&content](const char* data, size_t size) { content.append(data, size); });
  return content;
}

std::string PosixFiles::ReadPart(const std::string& path, uint64_t offset, size_t max_bytes) {
  std::string native = Resolve(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "Impossibile leggere", path);
  std::string content(max_bytes, '\0');
  size_t have = 0;
  while (have < max_bytes) {
    ssize_t got = pread(fd, content.data() + have, max_bytes - have,
                        static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      ThrowErrno(error, "Lettura non riuscita da", path);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  close(fd);
  content.resize(have);
  return content;
}

void PosixFiles::ReadInPieces(const std::string& path,
                              const std::function<void(const char* data, size_t size)>& take) {
  std::string native = Resolve(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "Impossibile leggere", path);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  try {
    for (;;) {
      ssize_t got = read(fd, buffer.get(), kReadPiece);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(errno, "Lettura non riuscita da", path);
      }
      if (got == 0) break;
      take(buffer.get(), static_cast<size_t>(got));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

void PosixFiles::WriteAll(const std::string& path, const std::string& bytes) {
  std::string native = Resolve(path);
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowErrno(errno, "Impossibile scrivere", path);
  int error = WriteFully(fd, bytes.data(), bytes.size());
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ThrowErrno(error, "Scrittura non riuscita su", path);
}

}  // namespace qd
