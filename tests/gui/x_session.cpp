/*
 * Gives the window tests one private X display and thin wrappers over command-line X tools.
 * SharedDisplay starts Xvfb once per process through XvfbServer, which learns the display number
 * over a pipe, then sets DISPLAY so that Sh's shell commands and every Child inherit it. Sh runs
 * each tool through popen and returns its exit status and standard output, and FindWindows,
 * WaitForWindow, ClickAt and TakeScreenshot are built on it by parsing that output. Child spawns
 * the program under test with a merged environment and reaps it in WaitExit or its destructor.
 * Every call that reaches the display relies on the DISPLAY that SharedDisplay sets.
 */
#include "gui/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace qd::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The tools the tests shell out to; SharedDisplay checks them in this order and reports only the
// first one missing.
constexpr const char* kTools[] = {"Xvfb", "xdotool", "xwininfo", "import"};

bool OnPath(const std::string& program) {
  // `command -v` exits with 0 only when the shell can find the program, so a missing tool gives a
  // nonzero status without anything being started.
  return Sh("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// Owns one Xvfb process: Start launches it and waits for its display number, and the destructor
// stops it, so a static instance keeps the server until the process exits.
class XvfbServer {
 public:
  ~XvfbServer() {
    // pid_ stays positive after a spawn that never reported a display, so even that server is
    // stopped and reaped here.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Start(std::string* why) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      *why = "pipe failed";
      return false;
    }
    // pipe() does not set close-on-exec, so Xvfb inherits the write end under this same number,
    // and -displayfd names it as the place to write the display.
    const std::string fd_text = std::to_string(pipe_fds[1]);
    // -noreset: by default the server resets when its last client leaves,
    // and drops a connection that arrives meanwhile. The tools poll it with
    // short connections of their own, so the program under test, slow to
    // start on a busy machine, could come in just then, find no display and
    // run without a window.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb gets no copy of the read end; only the parent reads.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, Xvfb is the only writer, so if it dies the read below
    // sees end of file instead of waiting out the full 20 seconds.
    close(pipe_fds[1]);
    if (spawned != 0) {
      close(pipe_fds[0]);
      pid_ = -1;
      *why = "Xvfb could not be started";
      return false;
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    const auto give_up = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < give_up) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      // Wakes every 200 ms so the deadline is checked even when nothing arrives; a poll cut short
      // by a signal just loops.
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      // Digits come one byte at a time up to the newline; end of file or a read error ends the
      // loop with whatever arrived, so "99\n" gives display ":99".
      if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(pipe_fds[0]);
    if (number.empty()) {
      *why = "Xvfb did not report a display";
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace

std::optional<std::string> SharedDisplay(std::string* why) {
  static std::string failure;
  // The lambda runs only on the first call; its outcome, including the text kept in `failure`, is
  // returned by every later call without another attempt.
  static XvfbServer* server = [] () -> XvfbServer* {
    for (const char* tool : kTools) {
      if (!OnPath(tool)) {
        failure = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
        return nullptr;
      }
    }
    // Static inside the lambda so its destructor runs at process exit and stops the server.
    static XvfbServer instance;
    if (!instance.Start(&failure)) return nullptr;
    // Overwrites any DISPLAY inherited by the test, so the tools and every Child reach this
    // server.
    setenv("DISPLAY", instance.Display().c_str(), 1);
    return &instance;
  }();
  if (server == nullptr) {
    if (why != nullptr) *why = failure;
    return std::nullopt;
  }
  return server->Display();
}

Command Sh(const std::string& command) {
  Command result;
  // `exec 2>/dev/null` redirects the shell's own standard error before the command runs, so error
  // output from every part of a pipeline is dropped.
  FILE* pipe = popen(("exec 2>/dev/null; " + command).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status; only a normal exit yields a code, and death by a signal becomes
  // -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<XWindow> FindWindows(const std::string& instance) {
  std::vector<XWindow> windows;
  // The class-name pattern is anchored at both ends, so "app" does not match "myapp"; xdotool
  // prints one decimal id per line, read until the stream runs out.
  std::istringstream ids(Sh("xdotool search --onlyvisible --classname '^" + instance + "$'").out);
  unsigned long id;
  while (ids >> id) {
    Command info = Sh("xwininfo -id " + std::to_string(id));
    // A window that vanished between the search and this call makes xwininfo fail and is skipped.
    if (info.status != 0) continue;
    XWindow window;
    window.id = id;
    const std::string& text = info.out;
    const size_t quote = text.find('"');
    // The name runs from the first double quote to the last one on that same line, so a name that
    // itself contains quotes is kept whole.
    const size_t end = quote == std::string::npos ? quote : text.rfind('"', text.find('\n', quote));
    if (quote != std::string::npos && end != std::string::npos && end > quote)
      window.name = text.substr(quote + 1, end - quote - 1);
    auto field = [&text](const std::string& label) {
      const size_t at = text.find(label);
      // A missing label gives -1; atoi skips the blank after the label and stops at the first
      // non-digit.
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
    };
    window.x = field("Absolute upper-left X:");
    window.y = field("Absolute upper-left Y:");
    window.width = field("Width:");
    window.height = field("Height:");
    windows.push_back(window);
  }
  return windows;
}

std::optional<XWindow> WaitForWindow(const std::string& instance, const std::string& name,
                                     double seconds) {
  const auto give_up = SteadyClock::now() + std::chrono::duration<double>(seconds);
  // A do-while loop, so even with `seconds` 0 the windows are searched once.
  do {
    for (const XWindow& window : FindWindows(instance))
      if (window.name == name) return window;
    // Each round repeats the whole search plus one xwininfo per match, so a short pause separates
    // the rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (SteadyClock::now() < give_up);
  return std::nullopt;
}

void ClickAt(int x, int y) {
  Sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

std::optional<Screenshot> TakeScreenshot(const std::string& png_copy) {
  // ppm:- makes import write a binary PPM with 8 bits per channel to standard output, which Sh
  // keeps byte for byte.
  Command shot = Sh("import -window root -depth 8 ppm:-");
  if (shot.status != 0) return std::nullopt;
  // Binary PPM: "P6", width, height, maximum value, one white-space byte, pixels.
  std::istringstream header(shot.out);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  header >> magic >> width >> height >> maximum;
  if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
  // After the maximum is read the stream sits just past "255", so one more byte skips the single
  // white-space byte that ends the header.
  const size_t start = static_cast<size_t>(header.tellg()) + 1;
  // Three bytes per pixel: the 1024x768 screen started above gives 2,359,296 bytes, and shorter
  // output is refused.
  const size_t bytes = static_cast<size_t>(width) * height * 3;
  if (shot.out.size() < start + bytes) return std::nullopt;
  Screenshot image;
  image.width = width;
  image.height = height;
  image.rgb.assign(shot.out.begin() + start, shot.out.begin() + start + bytes);
  // The PNG is a second capture, so it may differ from the returned pixels if the screen changed
  // in between.
  if (!png_copy.empty()) Sh("import -window root '" + png_copy + "'");
  return image;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_file, const std::string& err_file) {
  // Starts from this process's environment, which holds DISPLAY once SharedDisplay has run;
  // entries without '=' are dropped.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Values in `env` replace inherited ones of the same name, and the map leaves one entry per
  // name, in sorted order.
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both files are created or truncated with mode 0644 before the program runs, so output from an
  // earlier run never mixes in.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // posix_spawn does no PATH search, unlike posix_spawnp above, so argv[0] must be a path; on
  // failure pid_ is -1 and Started() is false.
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // Only a child not yet reaped by WaitExit is killed; waitpid then reaps it.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::WaitExit(double seconds) {
  if (pid_ <= 0) return false;
  const auto give_up = SteadyClock::now() + std::chrono::duration<double>(seconds);
  // Once ended_ is set the loop is skipped, so later calls return true at once without calling
  // waitpid again.
  while (!ended_) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks the deadline
    // and sleeps 20 ms between tries.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (SteadyClock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended_;
}

}  // namespace qd::testing
