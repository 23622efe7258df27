#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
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
  // strerror_r: the text is this thread's own, whatever other threads report.
  char text[256];
  throw RunError(number, what + " " + path + ": " + strerror_r(error, text, sizeof text));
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

// A copy in memory, sealed: no write, no change of size, no new seal. It has
// no name in any folder; this process reads it through /proc/self/fd.
class SealedCopy final : public SealedFile {
 public:
  explicit SealedCopy(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}
  ~SealedCopy() override { close(fd_); }
  SealedCopy(const SealedCopy&) = delete;
  SealedCopy& operator=(const SealedCopy&) = delete;
  const std::string& Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

std::unique_ptr<SealedFile> PosixFiles::Seal(const std::string& path) {
  struct stat info;
  int in = OpenCopySource(Resolve(path), path, O_NOFOLLOW, info);
  int out = memfd_create("qdlulir-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (out < 0) {
    const int error = errno;
    close(in);
    ThrowErrno(error, "Impossibile copiare in memoria", path);
  }
  int error = CopyContent(in, out);
  close(in);
  // The copy looks like the file to whoever copies it on (mode, time of
  // last write).
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (error == 0 && (fchmod(out, info.st_mode & 0777) != 0 || futimens(out, times) != 0))
    error = errno;
  // Whatever another process may have written into the copy before this is
  // read after it: the caller hashes the sealed copy.
  if (error == 0 && fcntl(out, F_ADD_SEALS, kSeals) != 0) error = errno;
  if (error != 0) {
    close(out);
    ThrowErrno(error, "Copia in memoria non riuscita di", path);
  }
  return std::make_unique<SealedCopy>(out);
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

namespace {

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

std::unique_ptr<FileLock> PosixFiles::Lock(const std::string& path, int wait_ms) {
  const std::string native = Resolve(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  FolderGuard guard(FolderOfNative(native));
  int links_removed = 0;
  for (;;) {
    // flock, not a byte-range lock: it works on a descriptor opened for
    // reading only, and NFS and SMB clients pass it on to the server.
    int fd = -1;
    int error = 0;
    bool vanished = false;
    if (guard.Take(LOCK_SH)) {
      fd = OpenLockFile(native, guard.SharedMode(), vanished);
      error = fd < 0 ? errno : 0;
      if (fd >= 0) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
          close(fd);
          guard.Release();
          throw RunError(kErrPathFileAccess, "Il file di blocco non è un file: " + path);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
          // A holder before us may have removed the file just as we opened
          // it: then the lock is on a file nobody else will look at.
          const bool named = StillNamed(fd, native);
          guard.Release();
          if (named) return std::make_unique<PosixFileLock>(fd, native);
          close(fd);
          continue;
        }
        error = errno;
        close(fd);
        if (error != EWOULDBLOCK && error != EINTR) {
          guard.Release();
          ThrowErrno(error, "Impossibile bloccare", path);
        }
      }
      guard.Release();
    } else {
      error = EWOULDBLOCK;  // a run is removing something at a lock file's name
    }

    if (vanished) continue;  // removed between two calls: made anew
    if (error == ELOOP && links_removed < 3) {
      // A link planted at the name: the link goes, its target is never
      // touched. Under the exclusive guard nothing else can be at the name
      // by the time it is removed.
      ++links_removed;
      if (!guard.Usable()) {
        if (unlink(native.c_str()) == 0) continue;
      } else if (guard.Take(LOCK_EX)) {
        struct stat info;
        const bool removed = lstat(native.c_str(), &info) != 0 ||
                             (S_ISLNK(info.st_mode) && unlink(native.c_str()) == 0);
        guard.Release();
        if (removed) continue;
      } else {
        error = EWOULDBLOCK;
      }
    }
    if (error == EACCES) {
      // A file we can open neither way: left by a run of another user, made
      // under a umask that shut others out. It is removed when no process
      // holds it; a live holder makes it held; where the lock table cannot
      // tell, it is an obstacle until the wait ends. No file at all: the
      // folder takes no new file from us.
      struct stat info;
      if (lstat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        ThrowErrno(error, "Impossibile creare il file di blocco", path);
      switch (TakeOverUnopenable(guard, native)) {
        case TakeOver::kRemoved:
          continue;
        case TakeOver::kHeld:
          error = EWOULDBLOCK;
          break;
        case TakeOver::kCannot:
          break;
      }
    }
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
