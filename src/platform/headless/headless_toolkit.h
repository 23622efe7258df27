// The toolkit without a window: message boxes go to standard error and are
// answered OK at once, the status line is printed to standard output when it
// changes, timer ticks are delivered from DoEvents when due, and the event
// loop after the load handler closes the window as the exit button would.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/toolkit.h"

namespace qd {

class HeadlessToolkit final : public Toolkit {
 public:
  HeadlessToolkit(std::FILE* out = stdout, std::FILE* err = stderr) : out_(out), err_(err) {}

  void LoadWindow(WindowEvents& events) override;
  void SetText(Control control, const std::string& text) override;
  std::string Text(Control control) override;
  void Show() override {}
  void Refresh() override {}
  void SetTimerInterval(int milliseconds) override;
  int TimerInterval() override { return interval_ms_; }
  void DoEvents() override;
  void MsgBox(const std::string& text, int style, const std::string& title) override;
  void SetMousePointer(int pointer) override { pointer_ = pointer; }
  int GetMousePointer() override { return pointer_; }
  void Unload() override;
  void RunUntilClosed() override;
  bool Loaded() override { return events_ != nullptr; }

 private:
  using SteadyClock = std::chrono::steady_clock;
  std::FILE* out_;
  std::FILE* err_;
  WindowEvents* events_ = nullptr;
  std::string label2_, label3_, status_, button_;
  int interval_ms_ = 0;
  int pointer_ = kPointerDefault;
  SteadyClock::time_point next_tick_{};
  bool in_tick_ = false;
};

// A text with its CR line breaks shown as line feeds.
std::string ForTerminal(const std::string& text);

}  // namespace qd
