/*
 * Supplies process facts and local time on POSIX, giving Windows-style answers: environment names
 * Windows always sets fall back to host equivalents, and the executable's folder, read from
 * /proc/self/exe, is converted to drive form through the drive table.
 */
#include "platform/posix/posix_process.h"

#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qd {
namespace {

std::string SelfExecutable() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the length it returns sizes the string; any failure
  // yields an empty string.
  ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (size <= 0) return {};
  return std::string(buffer, static_cast<size_t>(size));
}

}  // namespace

std::string PosixProcess::CommandLine() {
  std::string line;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0) line += ' ';
    line += arguments_[i];
  }
  return line;
}

// A variable that is set always wins; the fallbacks below apply only when it is unset.
std::string PosixProcess::Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value != nullptr) return value;
  if (name == "USERPROFILE") {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return drives_.ToWindows(home);
  }
  // What Windows sets for every session, from the host's own names.
  if (name == "COMPUTERNAME") {
    char host[256] = {};
    // The zeroed buffer and size minus one keep a NUL terminator even when the host name is cut
    // short.
    if (gethostname(host, sizeof host - 1) == 0) return host;
  }
  if (name == "USERNAME") {
    const char* user = std::getenv("USER");
    if (user != nullptr) return user;
  }
  return {};
}

std::string PosixProcess::ExecutableFolder() {
  std::string self = SelfExecutable();
  size_t slash = self.find_last_of('/');
  // With an empty path, find_last_of gives npos and substr keeps the whole empty string; "/qd"
  // gives "/".
  std::string folder = slash == 0 ? "/" : self.substr(0, slash);
  std::string windows = drives_.ToWindows(folder);
  // A drive root keeps its "\"; any other folder has none.
  if (windows.size() > 3 && windows.back() == '\\') windows.pop_back();
  return windows;
}

std::string PosixProcess::ExecutableName() {
  std::string self = SelfExecutable();
  std::string name = self.substr(self.find_last_of('/') + 1);
  // Only the last extension goes, so "tool.bin" becomes "tool"; a leading dot, as in ".qd", is
  // kept.
  if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "qdlulir" : name;
}

void PosixProcess::EndProcess(int status) {
  // _Exit skips atexit handlers and stdio's own flushing, so buffered output is flushed here
  // first.
  std::fflush(nullptr);
  std::_Exit(status);
}

LocalTime PosixClock::Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  LocalTime time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  // Truncates to whole milliseconds, 0 to 999.
  time.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return time;
}

float PosixClock::SecondsSinceMidnight() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  // For example, 13:05:07.250 gives 47107.25.
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                   static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
  return static_cast<float>(seconds);
}

}  // namespace qd
