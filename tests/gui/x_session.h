// A private X server (Xvfb) for the window tests, and the outside tools that
// look at it: xdotool to find and click windows, xwininfo for geometry,
// ImageMagick's import for screenshots.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qd::testing {

// The shared server of this test process, started on first use on a display
// number Xvfb picks itself, with DISPLAY set to it for the process and its
// children; stopped when the process exits. Empty, with `why` set, when the
// server or one of the tools is missing or the server does not start.
std::optional<std::string> SharedDisplay(std::string* why);

struct Command {
  int status = -1;  // exit status, or -1 when it did not end normally
  std::string out;  // standard output
};
// Runs `command` through /bin/sh; standard error is dropped.
Command Sh(const std::string& command);

struct XWindow {
  unsigned long id = 0;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // client area, screen coordinates
};
// The visible windows whose WM_CLASS instance name is `instance`.
std::vector<XWindow> FindWindows(const std::string& instance);
// The first such window named `name`, waiting up to `seconds` for it.
std::optional<XWindow> WaitForWindow(const std::string& instance, const std::string& name,
                                     double seconds);
// A left click at screen position (x, y).
void ClickAt(int x, int y);

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};
// The whole screen; with `png_copy`, also saved there for a person to look at.
std::optional<Screenshot> TakeScreenshot(const std::string& png_copy = "");

// A program started with extra environment variables, its standard output
// and error sent to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& out_file, const std::string& err_file);
  ~Child();  // kills it when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // True once it has ended (status then holds the exit status, or -1 for a
  // signal); waits up to `seconds`.
  bool WaitExit(double seconds);
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

}  // namespace qd::testing
