#include "platform/posix/posix_in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest wait between two looks at the caller's stop.
constexpr auto kStopSpacing = std::chrono::milliseconds(100);
// A status program that says more than this is not answering.
constexpr size_t kMaxAnswerBytes = 32u << 20;

bool IsNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Asked(const std::function<bool()>& stopped) { return stopped && stopped(); }

bool SameFile(const std::string& link, unsigned long long device, unsigned long long inode) {
  struct stat info;
  return stat(link.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// /proc/PID/maps: "start-end perms offset major:minor inode   path". A
// mapping matches by device and inode, or by its path where the file
// system shows the mapping under other numbers than stat does (a file of
// an overlay or of a sub-volume).
bool MapsHold(const std::string& maps_path, unsigned long long device, unsigned long long inode,
              const std::string& real) {
  std::ifstream maps(maps_path);
  std::string line;
  const unsigned long long want_major = major(device), want_minor = minor(device);
  while (std::getline(maps, line)) {
    unsigned long long map_major = 0, map_minor = 0, node = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %llx:%llx %llu %n", &map_major, &map_minor, &node,
                    &path_at) < 3 ||
        node == 0)
      continue;
    if (node == inode && map_major == want_major && map_minor == want_minor) return true;
    if (line.compare(static_cast<size_t>(path_at), std::string::npos, real) == 0) return true;
  }
  return false;
}

std::string ProcessName(const std::string& base) {
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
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
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      return true;
    }
  }
  return false;
}

// The environment of ours with the C locale, so that the status program's
// columns and times read the same everywhere.
std::vector<std::string> CLocaleEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0) out.emplace_back(*entry);
  out.emplace_back("LC_ALL=C");
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// After a share path in a lock line, at `at` (just past it): blanks, then
// exactly `relative`, then the end of the line or blanks and the time of
// the opening (a weekday's or a number's start).
bool NameFollows(const std::string& line, size_t at, const std::string& relative) {
  if (at >= line.size() || !IsBlank(line[at])) return false;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (relative.empty() || line.compare(at, relative.size(), relative) != 0) return false;
  at += relative.size();
  size_t blanks = 0;
  while (at + blanks < line.size() && IsBlank(line[at + blanks])) ++blanks;
  if (at + blanks == line.size()) return true;
  if (blanks < 2) return false;
  static const char* const kWeekdays[] = {"Mon ", "Tue ", "Wed ", "Thu ", "Fri ", "Sat ", "Sun "};
  const size_t time_at = at + blanks;
  if (line[time_at] >= '0' && line[time_at] <= '9') return true;
  for (const char* weekday : kWeekdays)
    if (line.compare(time_at, 4, weekday) == 0) return true;
  return false;
}

// Whether the share path that starts at `at` in `line`, followed by a name,
// gives `native`.
bool LineNames(const std::string& line, size_t at, const std::string& native) {
  for (size_t i = 0; i < native.size() && at + i < line.size(); ++i) {
    if (native[i] == '/') {
      // The share path ends before this slash, or with it.
      if (i > 0 && NameFollows(line, at + i, native.substr(i + 1))) return true;
      if (line[at + i] == '/' && NameFollows(line, at + i + 1, native.substr(i + 1))) return true;
    }
    if (line[at + i] != native[i]) return false;
  }
  return false;
}

// A process number as the file server lists it: "4242", or "1:4242" in a
// cluster (node and process).
int64_t ServerProcess(const std::string& field) {
  const std::string digits = field.substr(field.rfind(':') + 1);
  if (!IsNumber(digits) || digits.size() > 18) return 0;
  return std::stoll(digits);
}

// `descriptor` moved above the standard ones where it took the place of a
// closed one, so that the child's own standard ones replace nothing of it.
int AboveStandard(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(descriptor);
  return moved;
}

}  // namespace

std::chrono::milliseconds StatusDeadlineFrom(const char* text) {
  if (text == nullptr) return kStatusProgramDeadline;
  const char* end = text + std::strlen(text);
  long long ms = 0;
  const auto [stop, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || stop != end || text == end || ms < 1 ||
      ms >= kStatusProgramDeadline.count())
    return kStatusProgramDeadline;
  return std::chrono::milliseconds(ms);
}

// A started status program: its process (and group) and the end of the
// pipe its standard output goes to.
struct StartedProgram {
  pid_t pid = -1;
  int output = -1;
};

// Starts `program` with `arguments` in the C locale, in a group of its own,
// its input /dev/null and its output a pipe; pid -1 when it cannot start.
StartedProgram StartProgram(const std::string& program,
                            const std::vector<std::string>& arguments) {
  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = CLocaleEnvironment();
  std::vector<char*> argv = Pointers(argument_texts), envp = Pointers(environment);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const int input = AboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
  out[0] = AboveStandard(out[0]);
  out[1] = AboveStandard(out[1]);
  if (input < 0 || out[0] < 0 || out[1] < 0) {
    for (int descriptor : {input, out[0], out[1]})
      if (descriptor >= 0) close(descriptor);
    return {};
  }
  const pid_t parent = getpid();
  // Between fork and exec only calls safe in a copy of a threaded process.
  const pid_t child = fork();
  if (child == 0) {
    // A group of its own, so that it and whatever it starts end together;
    // killed as well when this thread ends first (the tool killed).
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The signals as a new program expects them, whatever this thread
    // blocks or this process ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
      sigaction(number, &default_action, nullptr);
    dup2(input, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
      for (int descriptor = STDERR_FILENO + 1; descriptor < 4096; ++descriptor) close(descriptor);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(input);
  close(out[1]);
  if (child < 0) {
    close(out[0]);
    return {};
  }
  // Either side may come first; the group must exist before it is killed.
  setpgid(child, child);
  return {child, out[0]};
}

// Reads what `program` writes until it has written all and ended (answered),
// the deadline passes or `stopped` says so (no answer, stopped), or it
// writes more than any answer holds.
ProgramAnswer CollectAnswer(const StartedProgram& program, SteadyClock::time_point deadline,
                            const std::function<bool()>& stopped) {
  ProgramAnswer answer;
  answer.kind = ProgramAnswer::Kind::kNoAnswer;
  bool closed = false;
  char buffer[8192];
  for (;;) {
    if (Asked(stopped)) {
      answer.kind = ProgramAnswer::Kind::kStopped;
      return answer;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) return answer;
    const auto wait = std::min<SteadyClock::duration>(deadline - now, kStopSpacing);
    if (!closed) {
      pollfd readable{program.output, POLLIN, 0};
      const int ready = poll(
          &readable, 1,
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready < 0 && errno != EINTR) return answer;
      if (ready <= 0) continue;
      const ssize_t got = read(program.output, buffer, sizeof buffer);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return answer;
      if (got == 0) closed = true;
      if (got > 0) answer.output.append(buffer, static_cast<size_t>(got));
      if (answer.output.size() > kMaxAnswerBytes) return answer;
      continue;
    }
    // Its output is whole; it has answered once it has ended too. It is
    // looked at without being reaped, so that its number still names its
    // group when the group is ended.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(program.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == program.pid) {
      answer.kind = ProgramAnswer::Kind::kAnswered;
      return answer;
    }
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(wait, std::chrono::milliseconds(5)));
  }
}

ProgramAnswer AskProgram(const std::string& program, const std::vector<std::string>& arguments,
                         SteadyClock::time_point deadline, const std::function<bool()>& stopped) {
  const StartedProgram started = StartProgram(program, arguments);
  if (started.pid < 0) return {};
  ProgramAnswer answer = CollectAnswer(started, deadline, stopped);
  // Whatever it left running in its group ends with it.
  kill(-started.pid, SIGKILL);
  while (waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(started.output);
  if (answer.kind != ProgramAnswer::Kind::kAnswered) answer.output.clear();
  return answer;
}

std::vector<InUseHolder> FileServerLocks(const std::string& listing, const std::string& native) {
  std::vector<InUseHolder> clients;
  // The path of a file, as realpath gives it: what no line can name is
  // named by none.
  if (native.size() < 2 || native[0] != '/' || native.back() == '/' ||
      native.find("//") != std::string::npos)
    return clients;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool named = false;
    for (size_t at = line.find('/'); at != std::string::npos && !named; at = line.find('/', at + 1))
      named = at > 0 && IsBlank(line[at - 1]) && LineNames(line, at, native);
    if (!named) continue;
    std::istringstream fields(line);
    std::string process, user;
    fields >> process >> user;
    InUseHolder client{InUseHolder::Kind::kClient, ServerProcess(process), "", user};
    if (std::find(clients.begin(), clients.end(), client) == clients.end())
      clients.push_back(std::move(client));
  }
  return clients;
}

void NameFileServerClients(const std::string& sessions, std::vector<InUseHolder>& clients) {
  std::istringstream lines(sessions);
  std::string line;
  while (std::getline(lines, line)) {
    // "PID Username Group Machine ..."; the machine may go on with its
    // address in brackets.
    std::istringstream fields(line);
    std::string process, user, group, machine;
    if (!(fields >> process >> user >> group >> machine)) continue;
    const int64_t number = ServerProcess(process);
    if (number == 0) continue;
    for (InUseHolder& client : clients) {
      if (client.process_id != number || !client.name.empty()) continue;
      client.name = machine;
      client.user = user;
    }
  }
}

bool PosixInUseCheck::FindProcesses(unsigned long long device, unsigned long long inode,
                                    const std::string& real, const std::function<bool()>& stopped,
                                    InUseFinding& finding) {
  DIR* proc = opendir(proc_root_.c_str());
  if (proc == nullptr) return true;
  bool stop = false;
  while (dirent* entry = readdir(proc)) {
    if (Asked(stopped)) {
      stop = true;
      break;
    }
    const std::string number = entry->d_name;
    if (!IsNumber(number) || number.size() > 18) continue;
    const std::string base = proc_root_ + "/" + number;
    if (SameFile(base + "/exe", device, inode) || MapsHold(base + "/maps", device, inode, real))
      finding.holders.push_back(
          {InUseHolder::Kind::kProcess, std::stoll(number), ProcessName(base), ""});
  }
  closedir(proc);
  return !stop;
}

void PosixInUseCheck::AskFileServer(const std::string& real, const std::function<bool()>& stopped,
                                    InUseFinding& finding) {
  std::string tool;
  if (!FindInPath(status_tool_, tool)) return;
  const auto deadline = SteadyClock::now() + status_deadline_;
  const ProgramAnswer locks = AskProgram(tool, {"-L"}, deadline, stopped);
  switch (locks.kind) {
    case ProgramAnswer::Kind::kCannotRun:
      return;
    case ProgramAnswer::Kind::kStopped:
      finding.kind = InUseFinding::Kind::kStopped;
      return;
    case ProgramAnswer::Kind::kNoAnswer:
      finding.kind = InUseFinding::Kind::kNoAnswer;
      finding.asked = tool;
      return;
    case ProgramAnswer::Kind::kAnswered:
      break;
  }
  std::vector<InUseHolder> clients = FileServerLocks(locks.output, real);
  if (clients.empty()) return;
  finding.kind = InUseFinding::Kind::kHeld;
  finding.asked = tool;
  // Who the clients are, within what is left of the deadline; they hold
  // the file whether or not this says.
  const ProgramAnswer sessions = AskProgram(tool, {"-p"}, deadline, stopped);
  if (sessions.kind == ProgramAnswer::Kind::kAnswered)
    NameFileServerClients(sessions.output, clients);
  finding.holders.insert(finding.holders.end(), clients.begin(), clients.end());
}

InUseFinding PosixInUseCheck::Probe(const std::string& path, const std::function<bool()>& stopped) {
  InUseFinding finding;
  auto native = drives_.ToNative(path);
  if (!native) return finding;
  struct stat info;
  if (stat(native->c_str(), &info) != 0) return finding;
  char resolved[PATH_MAX];
  const std::string real = realpath(native->c_str(), resolved) != nullptr ? resolved : *native;
  if (!FindProcesses(info.st_dev, info.st_ino, real, stopped, finding)) {
    finding.kind = InUseFinding::Kind::kStopped;
    return finding;
  }
  if (!finding.holders.empty()) {
    finding.kind = InUseFinding::Kind::kHeld;
    return finding;
  }
  AskFileServer(real, stopped, finding);
  return finding;
}

}  // namespace qd
