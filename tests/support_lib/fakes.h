// Fakes for the window toolkit, the clock and the process, and a log that
// collects its lines: with the server in memory of scripted_http.h, the
// only doubles the tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/form_design.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "support/run_log.h"

namespace qd::testing {

class FakeClock final : public Clock {
 public:
  LocalTime now{2026, 12, 7, 10, 5, 9, 250};
  float seconds = 36309.25f;
  LocalTime Now() override { return now; }
  float SecondsSinceMidnight() override { return seconds; }
};

// Thrown by FakeProcess::EndProcess, so a test sees the process end.
struct ProcessEnded {
  int status;
};

class FakeProcess final : public Process {
 public:
  std::string command_line;
  std::string user_profile;  // "" = unset
  std::string executable_folder = "C:\\tool";
  std::string executable_name = "qdlulir";
  std::string CommandLine() override { return command_line; }
  std::map<std::string, std::string> environment;  // the variables besides USERPROFILE
  std::string Environment(const std::string& name) override {
    if (name == "USERPROFILE") return user_profile;
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  }
  std::string ExecutableFolder() override { return executable_folder; }
  std::string ExecutableName() override { return executable_name; }
  [[noreturn]] void EndProcess(int status) override { throw ProcessEnded{status}; }
};

class MemoryLog final : public Log {
 public:
  std::vector<std::string> lines;
  void ScriviLog(const std::string& message) override { lines.push_back(message); }
};

struct MessageBoxCall {
  std::string text;
  int style;
  std::string title;
  std::string status_when_shown;  // L_stato while the box was open
  int timer_when_shown;
};

// Records what the window was asked to do. DoEvents runs `on_do_events`
// (a test's way to deliver ticks or clicks in the middle of a stage).
class FakeToolkit final : public Toolkit {
 public:
  WindowEvents* events = nullptr;
  std::string label2, label3, status, button;
  std::vector<std::string> status_history;
  std::vector<MessageBoxCall> boxes;
  int interval = 0;
  int pointer = kPointerDefault;
  bool shown = false;
  int refreshes = 0;
  int do_events_calls = 0;
  bool loaded = false;
  bool unloaded = false;
  std::function<void()> on_do_events;
  struct ProgressCall {
    std::string caption;
    uint64_t done;
    uint64_t total;
  };
  std::vector<ProgressCall> progress;  // every ShowProgress, in order
  bool progress_shown = false;

  void LoadWindow(WindowEvents& e) override {
    events = &e;
    loaded = true;
    label2 = DesignOf(Control::kLabel2).text;
    label3 = DesignOf(Control::kLabel3).text;
    status = DesignOf(Control::kLStato).text;
    button = DesignOf(Control::kCEci).text;
  }
  void SetText(Control control, const std::string& text) override {
    switch (control) {
      case Control::kLabel2: label2 = text; break;
      case Control::kLabel3: label3 = text; break;
      case Control::kCEci: button = text; break;
      case Control::kLStato:
        status = text;
        status_history.push_back(text);
        break;
    }
  }
  std::string Text(Control control) override {
    switch (control) {
      case Control::kLabel2: return label2;
      case Control::kLabel3: return label3;
      case Control::kCEci: return button;
      case Control::kLStato: return status;
    }
    return {};
  }
  void Show() override { shown = true; }
  void Refresh() override { ++refreshes; }
  void SetTimerInterval(int ms) override { interval = ms; }
  int TimerInterval() override { return interval; }
  void DoEvents() override {
    ++do_events_calls;
    if (on_do_events) on_do_events();
  }
  void MsgBox(const std::string& text, int style, const std::string& title) override {
    boxes.push_back({text, style, title, status, interval});
  }
  void ShowProgress(const std::string& caption, uint64_t done, uint64_t total) override {
    progress.push_back({caption, done, total});
    progress_shown = true;
  }
  void HideProgress() override { progress_shown = false; }
  void SetMousePointer(int p) override { pointer = p; }
  int GetMousePointer() override { return pointer; }
  void Unload() override {
    if (!loaded) return;
    loaded = false;
    unloaded = true;
    if (events) events->Form_Unload();
  }
  void RunUntilClosed() override {}
  bool Loaded() override { return loaded; }
};

}  // namespace qd::testing
