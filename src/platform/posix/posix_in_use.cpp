#include "platform/posix/posix_in_use.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace qd {
namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

bool SameFile(const std::string& link, unsigned long long device, unsigned long long inode) {
  struct stat info;
  return stat(link.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// /proc/PID/maps: "start-end perms offset major:minor inode path".
bool MapsHold(const std::string& maps_path, unsigned long long device, unsigned long long inode) {
  std::ifstream maps(maps_path);
  std::string line;
  const unsigned long long want_major = major(device), want_minor = minor(device);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long long node = 0;
    if (!(fields >> range >> perms >> offset >> dev >> node) || node != inode) continue;
    unsigned long long map_major = 0, map_minor = 0;
    if (std::sscanf(dev.c_str(), "%llx:%llx", &map_major, &map_minor) == 2 &&
        map_major == want_major && map_minor == want_minor)
      return true;
  }
  return false;
}

bool FindInPath(const std::string& tool, std::string& found) {
  if (tool.find('/') != std::string::npos) {
    found = tool;
    return access(tool.c_str(), X_OK) == 0;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      return true;
    }
  }
  return false;
}

// Runs the tool with its arguments and returns what it printed; empty when
// it cannot run.
std::string Capture(const std::string& tool, const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return {};
  }
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return output;
}

}  // namespace

bool FileServerListNames(const std::string& listing, const std::string& native) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // Each absolute path in the line may be the share path; the name that
    // follows it must complete the file's path.
    for (size_t at = line.find('/'); at != std::string::npos; at = line.find('/', at + 1)) {
      if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
      size_t end = line.find_first_of(" \t", at);
      std::string share = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (share.size() > 1 && share.back() == '/') share.pop_back();
      if (native.compare(0, share.size(), share) != 0 || native.size() <= share.size() + 1 ||
          native[share.size()] != '/')
        continue;
      std::string relative = native.substr(share.size() + 1);
      if (end != std::string::npos) {
        size_t name_at = line.find_first_not_of(" \t", end);
        if (name_at != std::string::npos && line.compare(name_at, relative.size(), relative) == 0)
          return true;
      }
    }
    if (line.find(native) != std::string::npos) return true;
  }
  return false;
}

bool PosixInUseCheck::OpenByAProcess(unsigned long long device, unsigned long long inode) {
  DIR* proc = opendir(proc_root_.c_str());
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    if (!IsNumber(entry->d_name)) continue;
    std::string base = proc_root_ + "/" + entry->d_name;
    if (SameFile(base + "/exe", device, inode) || MapsHold(base + "/maps", device, inode)) {
      found = true;
      break;
    }
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (IsNumber(fd->d_name) && SameFile(base + "/fd/" + fd->d_name, device, inode)) {
        found = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

bool PosixInUseCheck::LockedByFileServer(const std::string& native) {
  std::string tool;
  if (!FindInPath(status_tool_, tool)) return false;
  return FileServerListNames(Capture(tool, {"-L"}), native);
}

bool PosixInUseCheck::InUse(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return false;
  struct stat info;
  if (stat(native->c_str(), &info) != 0) return false;
  char resolved[4096];
  std::string real = realpath(native->c_str(), resolved) != nullptr ? resolved : *native;
  return OpenByAProcess(info.st_dev, info.st_ino) || LockedByFileServer(real);
}

}  // namespace qd
