// PosixFiles' listings and the attributes of one entry: folders read with
// readdir, filtered by a Windows mask and the attribute filter, in the order
// an NTFS folder lists its names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_files.h"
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

}  // namespace qd
