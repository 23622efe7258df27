#include "platform/posix/drive_table.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/run_error.h"

namespace qd {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> SplitComponents(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (IsSeparator(c)) {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// "." dropped, ".." removes the previous component but never climbs above the root.
std::vector<std::string> Fold(const std::vector<std::string>& parts) {
  std::vector<std::string> folded;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!folded.empty()) folded.pop_back();
      continue;
    }
    folded.push_back(part);
  }
  return folded;
}

std::string StripTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool HasTrailingSeparator(const std::string& path) {
  return !path.empty() && IsSeparator(path.back());
}

// Mount points in mountinfo escape blanks and the like as \ooo.
std::string UnescapeMountPoint(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (text[i + k] < '0' || text[i + k] > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (text[i + k] - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const std::set<std::string>& PseudoFilesystems() {
  static const std::set<std::string> kPseudo = {
      "proc",       "sysfs",    "devtmpfs", "devpts",     "tmpfs",     "securityfs",
      "cgroup",     "cgroup2",  "pstore",   "bpf",        "debugfs",   "tracefs",
      "configfs",   "fusectl",  "mqueue",   "hugetlbfs",  "autofs",    "binfmt_misc",
      "efivarfs",   "rpc_pipefs", "nsfs",   "ramfs",      "selinuxfs", "overlay_internal",
      "fuse.gvfsd-fuse", "fuse.portal", "squashfs", "nfsd"};
  return kPseudo;
}

}  // namespace

DriveTable::DriveTable(std::vector<DriveMapping> drives) : drives_(std::move(drives)) {
  std::sort(drives_.begin(), drives_.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
}

DriveTable DriveTable::Parse(const std::string& text) {
  std::vector<DriveMapping> drives;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ';')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq != 1 || !std::isalpha(static_cast<unsigned char>(item[0])))
      throw RunError(kErrInvalidCall, "QDLULIR_DRIVES: voce non valida \"" + item + "\"");
    DriveMapping drive;
    drive.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    std::string folder = item.substr(2);
    const std::string kCdromMark = ":cdrom";
    if (folder.size() > kCdromMark.size() &&
        strcasecmp(folder.c_str() + folder.size() - kCdromMark.size(), kCdromMark.c_str()) == 0) {
      drive.cdrom = true;
      folder.resize(folder.size() - kCdromMark.size());
    }
    if (folder.empty() || folder[0] != '/')
      throw RunError(kErrInvalidCall, "QDLULIR_DRIVES: la cartella di " +
                                          std::string(1, drive.letter) +
                                          ": deve essere un percorso assoluto");
    drive.folder = StripTrailingSlash(folder);
    for (const DriveMapping& other : drives)
      if (other.letter == drive.letter)
        throw RunError(kErrInvalidCall,
                       "QDLULIR_DRIVES: unità " + std::string(1, drive.letter) + ": ripetuta");
    drives.push_back(drive);
  }
  return DriveTable(std::move(drives));
}

DriveTable DriveTable::FromMountInfo(const std::string& mountinfo) {
  std::vector<DriveMapping> drives;
  std::vector<std::pair<std::string, bool>> mounts;  // folder, cdrom
  std::set<std::string> seen;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options;
    if (!(fields >> id >> parent >> devno >> root >> mount_point >> options)) continue;
    std::string field, fstype;
    while (fields >> field)
      if (field == "-") break;
    if (!(fields >> fstype)) continue;
    if (PseudoFilesystems().count(fstype) != 0) continue;
    mount_point = UnescapeMountPoint(mount_point);
    // Files bind-mounted over single files (as containers do) are not drives.
    struct stat info;
    if (stat(mount_point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (!seen.insert(mount_point).second) continue;
    mounts.emplace_back(mount_point, fstype == "iso9660" || fstype == "udf");
  }
  char next = 'D';
  bool have_root = false;
  for (const auto& [folder, cdrom] : mounts) {
    if (folder == "/") {
      drives.push_back({'C', "/", cdrom});
      have_root = true;
      continue;
    }
    if (next > 'Z') break;
    drives.push_back({next++, folder, cdrom});
  }
  if (!have_root) drives.push_back({'C', "/", false});
  return DriveTable(std::move(drives));
}

DriveTable DriveTable::FromEnvironment() {
  if (const char* table = std::getenv("QDLULIR_DRIVES"); table != nullptr && *table != '\0')
    return Parse(table);
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return FromMountInfo(text.str());
}

const DriveMapping* DriveTable::Find(char letter) const {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const DriveMapping& drive : drives_)
    if (drive.letter == upper) return &drive;
  return nullptr;
}

const DriveMapping* DriveTable::CurrentDrive() const {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    std::string windows = ToWindows(cwd);
    if (windows.size() >= 2 && windows[1] == ':')
      if (const DriveMapping* drive = Find(windows[0])) return drive;
  }
  if (const DriveMapping* c = Find('C')) return c;
  return drives_.empty() ? nullptr : &drives_.front();
}

namespace {

std::string JoinNative(const std::string& base, const std::vector<std::string>& parts) {
  std::string path = base;
  for (const std::string& part : parts) {
    if (path.empty() || path.back() != '/') path += '/';
    path += part;
  }
  return path;
}

}  // namespace

std::string ResolveCaseInsensitive(const std::string& base,
                                   const std::vector<std::string>& parts) {
  // The common case: every component exists as written.
  std::string as_written = JoinNative(base, parts);
  struct stat whole;
  if (parts.empty() || lstat(as_written.c_str(), &whole) == 0) return as_written;

  std::string path = base;
  bool missing = false;  // once a component is missing, the rest are kept as given
  for (const std::string& part : parts) {
    std::string exact = path == "/" ? "/" + part : path + "/" + part;
    if (missing) {
      path = exact;
      continue;
    }
    struct stat info;
    if (lstat(exact.c_str(), &info) == 0) {
      path = exact;
      continue;
    }
    std::string found;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, part.c_str()) == 0) {
          found = entry->d_name;
          break;
        }
      }
      closedir(dir);
    }
    if (found.empty()) {
      missing = true;
      path = exact;
    } else {
      path = path == "/" ? "/" + found : path + "/" + found;
    }
  }
  return path;
}

bool DriveTable::Split(const std::string& path, std::string& base,
                       std::vector<std::string>& parts) const {
  std::string rest;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    const DriveMapping* drive = Find(path[0]);
    if (drive == nullptr) return false;
    base = drive->folder;
    rest = path.substr(2);
  } else if (!path.empty() && path[0] == '/') {
    base = "/";
    rest = path;
  } else if (path.size() >= 2 && path[0] == '\\' && IsSeparator(path[1])) {
    return false;  // a network path (\\server\share): no drive of the table holds it
  } else if (!path.empty() && path[0] == '\\') {
    const DriveMapping* drive = CurrentDrive();
    if (drive == nullptr) return false;
    base = drive->folder;
    rest = path;
  } else {
    // Relative to the working folder as the drives see it: inside its drive,
    // never above that drive's root; from the root of the current drive when
    // no drive holds the working folder.
    const DriveMapping* drive = CurrentDrive();
    if (drive == nullptr) return false;
    base = drive->folder;
    rest = path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      std::string windows = ToWindows(cwd);
      if (windows.size() >= 2 && windows[1] == ':' && Find(windows[0]) == drive)
        rest = windows.substr(2) + "\\" + path;
    }
  }
  parts = Fold(SplitComponents(rest));
  return true;
}

std::optional<std::string> DriveTable::ToNative(const std::string& path) const {
  std::string base;
  std::vector<std::string> parts;
  if (!Split(path, base, parts)) return std::nullopt;
  std::string native = ResolveCaseInsensitive(base, parts);
  if (HasTrailingSeparator(path) && native.back() != '/') native += '/';
  return native;
}

std::optional<std::string> DriveTable::ToNativeAsWritten(const std::string& path) const {
  std::string base;
  std::vector<std::string> parts;
  if (!Split(path, base, parts)) return std::nullopt;
  std::string native = JoinNative(base, parts);
  if (HasTrailingSeparator(path) && native.back() != '/') native += '/';
  return native;
}

bool DriveTable::IsDriveFolder(const std::string& native) const {
  std::string folder = StripTrailingSlash(native);
  for (const DriveMapping& drive : drives_)
    if (drive.folder == folder) return true;
  return false;
}

std::string DriveTable::ToWindows(const std::string& native) const {
  const DriveMapping* best = nullptr;
  for (const DriveMapping& drive : drives_) {
    const std::string& folder = drive.folder;
    bool inside = folder == "/" ||
                  (native.compare(0, folder.size(), folder) == 0 &&
                   (native.size() == folder.size() || native[folder.size()] == '/'));
    if (inside && (best == nullptr || folder.size() > best->folder.size())) best = &drive;
  }
  if (best == nullptr || native.empty() || native[0] != '/') return native;
  std::string rest = best->folder == "/" ? native.substr(1) : native.substr(best->folder.size());
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string windows = std::string(1, best->letter) + ":\\";
  for (char c : rest) windows += c == '/' ? '\\' : c;
  return windows;
}

}  // namespace qd
