/*
 * Stands in for the window on a console: status texts go to the output stream, and message boxes
 * and a self-rewriting progress line go to the error stream. SIGINT and SIGTERM become clicks on
 * the exit button. LoadWindow installs the signal handlers and the design-time texts. Each
 * DoEvents call delivers a pending signal and fires the timer once its interval has passed. The
 * progress line is drawn only on a terminal; SetText and MsgBox blank it before writing and redraw
 * it after, so their text never runs into it.
 */
#include "platform/headless/headless_toolkit.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/console.h"
#include "platform/form_design.h"

namespace qd {
namespace {

// Set by the signal handler, taken by DoEvents on the window's thread. The
// handler runs on whichever thread the signal reaches, a worker's as well:
// a lock-free atomic is both safe to write in a handler and seen by the
// window's thread, where a volatile flag is neither ordered nor shared.
std::atomic<bool> g_exit_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnExitSignal(int number) {
  g_exit_signal.store(true);
  // The next one ends the process: a user who presses Ctrl+C twice means it.
  std::signal(number, SIG_DFL);
}

constexpr int kExitSignals[] = {SIGINT, SIGTERM};

// The progress line is rewritten at most this often; the rate is measured
// over the last few seconds.
constexpr auto kDrawSpacing = std::chrono::milliseconds(200);
constexpr auto kRateWindow = std::chrono::seconds(3);

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// Formats with a decimal comma, so 12.3 gives "12,3".
std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string out = text;
  for (char& c : out)
    if (c == '.') c = ',';
  return out;
}

// Minutes and seconds, with hours only from 3600 up: 125 gives "2:05", and 3725 gives "1:02:05".
std::string Duration(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

}  // namespace

std::string ByteCount(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Moves up a unit before one-decimal rounding could print "1000,0". For example, 999960 bytes is
  // 999.96 kB, which becomes 0.99996 MB and prints as "1,0 MB". Values stop growing a unit at TB.
  while (value >= 999.95 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1000.0;
    ++unit;
  }
  return OneDecimal(value) + " " + units[unit];
}

std::string ProgressLine(const std::string& caption, uint64_t done, uint64_t total,
                         double bytes_per_second) {
  std::string line = caption + "  " + ByteCount(done);
  if (total > 0) line += " di " + ByteCount(total);
  if (bytes_per_second > 0) {
    line += "  " + ByteCount(static_cast<uint64_t>(bytes_per_second)) + "/s";
    // The remaining time is rounded to the nearest second: 5000000 bytes left at 2000000 B/s is
    // 2.5 + 0.5, which gives "0:03".
    if (total > done)
      line += "  mancano " +
              Duration(static_cast<uint64_t>(static_cast<double>(total - done) / bytes_per_second +
                                             0.5));
  }
  return line;
}

// Whether the progress line is drawn is decided once, from the error stream.
HeadlessToolkit::HeadlessToolkit(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), terminal_(IsTerminal(err)) {}

HeadlessToolkit::~HeadlessToolkit() {
  HideProgress();
  if (signals_installed_)
    for (int number : kExitSignals) std::signal(number, SIG_DFL);
}

std::string ForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void HeadlessToolkit::LoadWindow(WindowEvents& events) {
  events_ = &events;
  // Installed once; the flag is cleared first so that no earlier signal counts against this
  // window.
  if (!signals_installed_) {
    g_exit_signal.store(false);
    for (int number : kExitSignals) std::signal(number, &OnExitSignal);
    signals_installed_ = true;
  }
  // The design-time texts, set as they are: nothing is printed for them.
  label2_ = DesignOf(Control::kLabel2).text;
  label3_ = DesignOf(Control::kLabel3).text;
  status_ = DesignOf(Control::kLStato).text;
  button_ = DesignOf(Control::kCEci).text;
}

void HeadlessToolkit::SetText(Control control, const std::string& text) {
  switch (control) {
    case Control::kLabel2:
      label2_ = text;
      break;
    case Control::kLabel3:
      label3_ = text;
      break;
    case Control::kCEci:
      button_ = text;
      break;
    case Control::kLStato:
      // An empty or unchanged status prints nothing. A new status is written on its own line, with
      // the progress line redrawn after it.
      if (text != status_ && !text.empty()) {
        ClearProgressLine();
        WriteUserText(out_, ForTerminal(text) + "\n");
        DrawProgressLine();
      }
      status_ = text;
      break;
  }
}

std::string HeadlessToolkit::Text(Control control) {
  switch (control) {
    case Control::kLabel2:
      return label2_;
    case Control::kLabel3:
      return label3_;
    case Control::kCEci:
      return button_;
    case Control::kLStato:
      return status_;
  }
  return {};
}

void HeadlessToolkit::SetTimerInterval(int milliseconds) {
  interval_ms_ = milliseconds;
  if (milliseconds > 0)
    next_tick_ = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

void HeadlessToolkit::DeliverSignal() {
  // The exchange clears the flag, so each caught signal yields one click.
  if (events_ == nullptr || !g_exit_signal.exchange(false)) return;
  events_->C_eci_Click();
}

void HeadlessToolkit::DoEvents() {
  DeliverSignal();
  // in_tick_ keeps a handler that yields through DoEvents from running a second tick inside
  // itself.
  if (events_ == nullptr || interval_ms_ <= 0 || in_tick_) return;
  auto now = SteadyClock::now();
  if (now < next_tick_) return;
  // The next tick is counted from the start of this one.
  next_tick_ = now + std::chrono::milliseconds(interval_ms_);
  in_tick_ = true;
  events_->Timer1_Timer();
  in_tick_ = false;
}

void HeadlessToolkit::MsgBox(const std::string& text, int style, const std::string& title) {
  std::string heading = title.empty() ? std::string("qdLuLir") : title;
  ClearProgressLine();
  WriteUserText(err_, "[" + heading + "]" + (style == kMsgExclamation ? " (!) " : " ") +
                         ForTerminal(text) + "\n");
  DrawProgressLine();
}

void HeadlessToolkit::ShowProgress(const std::string& caption, uint64_t done, uint64_t total) {
  if (!terminal_) return;
  const auto now = SteadyClock::now();
  // A new caption, or a count that goes backwards, ends the old line with a newline and restarts
  // the rate samples.
  if (caption != progress_caption_ || (!samples_.empty() && done < samples_.back().done)) {
    if (!progress_line_.empty()) HideProgress();
    progress_caption_ = caption;
    samples_.clear();
  }
  samples_.push_back({now, done});
  while (samples_.size() > 2 && now - samples_[1].when >= kRateWindow) samples_.pop_front();
  const bool finished = total > 0 && done >= total;
  // The first draw and a finished transfer always show; other draws come at most every 200 ms.
  if (!progress_line_.empty() && now - last_draw_ < kDrawSpacing && !finished) return;
  last_draw_ = now;

  double rate = 0;
  const Sample& oldest = samples_.front();
  const double seconds = std::chrono::duration<double>(now - oldest.when).count();
  // The rate stays 0 until the samples span half a second, so the line omits speed and time left
  // until then.
  if (seconds >= 0.5 && done > oldest.done) rate = static_cast<double>(done - oldest.done) / seconds;
  std::string line = ProgressLine(caption, done, total, rate);
  // Wider lines are wiped with blanks: not every terminal knows erase codes.
  std::string padded = line;
  if (progress_line_.size() > line.size()) padded.append(progress_line_.size() - line.size(), ' ');
  WriteUserText(err_, "\r" + padded);
  progress_line_ = line;
}

void HeadlessToolkit::HideProgress() {
  progress_caption_.clear();
  samples_.clear();
  if (progress_line_.empty()) return;
  // The last state stays on the terminal, as a finished transfer's does.
  WriteUserText(err_, "\n");
  progress_line_.clear();
}

void HeadlessToolkit::ClearProgressLine() {
  if (progress_line_.empty()) return;
  // The line blanked between two carriage returns.
  std::string blank(progress_line_.size() + 2, ' ');
  blank.front() = blank.back() = '\r';
  WriteUserText(err_, blank);
}

void HeadlessToolkit::DrawProgressLine() {
  if (progress_line_.empty()) return;
  WriteUserText(err_, progress_line_);
}

void HeadlessToolkit::Unload() {
  if (events_ == nullptr) return;
  WindowEvents* events = events_;
  events->Form_Unload();
  events_ = nullptr;
  // A zero interval stops DoEvents from ticking.
  interval_ms_ = 0;
  HideProgress();
}

// There is no event loop to run: the window closes as if the exit button were clicked once.
void HeadlessToolkit::RunUntilClosed() {
  if (events_ != nullptr) events_->C_eci_Click();
}

}  // namespace qd
