// The toolkit without a window: message boxes go to standard error and are
// answered OK at once, the status line is printed to standard output when it
// changes, timer ticks are delivered from DoEvents when due, and the event
// loop after the load handler closes the window as the exit button would.
// While the window is loaded, SIGINT and SIGTERM (Ctrl+C) are the exit
// button: the click is delivered by the next DoEvents; a second signal ends
// the process as it would without the tool's handler. Transfer progress is
// one line on standard error, rewritten in place, when that is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "platform/toolkit.h"

namespace qd {

class HeadlessToolkit final : public Toolkit {
 public:
  // `terminal`: standard error is a terminal that takes the progress line;
  // by default, whether `err` is one.
  HeadlessToolkit(std::FILE* out = stdout, std::FILE* err = stderr);
  HeadlessToolkit(std::FILE* out, std::FILE* err, bool terminal)
      : out_(out), err_(err), terminal_(terminal) {}
  ~HeadlessToolkit() override;
  HeadlessToolkit(const HeadlessToolkit&) = delete;
  HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;

  void LoadWindow(WindowEvents& events) override;
  void SetText(Control control, const std::string& text) override;
  std::string Text(Control control) override;
  void Show() override {}
  void Refresh() override {}
  void SetTimerInterval(int milliseconds) override;
  int TimerInterval() override { return interval_ms_; }
  void DoEvents() override;
  void MsgBox(const std::string& text, int style, const std::string& title) override;
  void ShowProgress(const std::string& caption, uint64_t done, uint64_t total) override;
  void HideProgress() override;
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
  struct Sample {
    SteadyClock::time_point when;
    uint64_t done;
  };
  // Clears the progress line off the terminal before other text is written
  // there, and puts it back after.
  void ClearProgressLine();
  void DrawProgressLine();
  void DeliverSignal();

  SteadyClock::time_point next_tick_{};
  bool in_tick_ = false;
  bool terminal_ = false;
  bool signals_installed_ = false;
  // The progress line as last written (its width is wiped by the next one).
  std::string progress_line_;
  std::string progress_caption_;
  std::deque<Sample> samples_;
  SteadyClock::time_point last_draw_{};
};

// The progress line: caption, bytes received, total, rate and time left
// ("Scarico  12,3 MB di 30,0 MB  2,0 MB/s  mancano 0:09"); the total and
// the time left are left out when the total is unknown (0), the rate and
// the time left while the rate is not known yet (0).
std::string ProgressLine(const std::string& caption, uint64_t done, uint64_t total,
                         double bytes_per_second);
// "512 B", "1,5 kB", "12,3 MB", "1,2 GB": decimal units, one decimal place.
std::string ByteCount(uint64_t bytes);

// A text with its CR line breaks shown as line feeds.
std::string ForTerminal(const std::string& text);

}  // namespace qd
