// The window toolkit: one borderless window (Form1) with its labels, exit
// button, timer and drive list, modal message boxes, the event loop and the
// screen's mouse pointer. Every call runs on the one user-interface thread.
#pragma once

#include <cstdint>
#include <string>

namespace qd {

// The handlers of Form1 that the toolkit calls from its event loop.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void Timer1_Timer() = 0;
  virtual void C_eci_Click() = 0;
  // Runs once when the window is unloaded by any means.
  virtual void Form_Unload() = 0;
};

enum class Control { kLabel2, kLabel3, kLStato, kCEci };

enum MsgBoxStyle : int { kMsgOkOnly = 0, kMsgExclamation = 48 };
enum MousePointer : int { kPointerDefault = 0, kPointerHourglass = 11 };

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Builds the window with its controls and design-time texts, not yet
  // visible; `events` receives ticks, clicks and the unload.
  virtual void LoadWindow(WindowEvents& events) = 0;
  virtual void SetText(Control control, const std::string& text) = 0;
  virtual std::string Text(Control control) = 0;
  // Shows the window, not modal; returns at once.
  virtual void Show() = 0;
  // Pending painting is done before the call returns.
  virtual void Refresh() = 0;
  // > 0 makes Timer1_Timer run about that often while the event loop runs; 0 stops it.
  virtual void SetTimerInterval(int milliseconds) = 0;
  virtual int TimerInterval() = 0;
  // Handles pending events (ticks, clicks, painting), each handler to its end.
  // Cheap when nothing is pending.
  virtual void DoEvents() = 0;
  // Modal box with OK only; `style` kMsgOkOnly or kMsgExclamation; an empty
  // title shows the application's own title. Returns when closed.
  virtual void MsgBox(const std::string& text, int style, const std::string& title) = 0;
  // The thin bar along the window's bottom edge: `done` of `total` bytes,
  // or, with `total` 0 (size unknown), a block moving to and fro that moves
  // on at each call. Without a window, the line on a terminal's standard
  // error that the progress of a transfer takes there (`caption`, bytes,
  // total, rate, time left), rewritten in place; nothing when standard error
  // is not a terminal. Called again as the work goes on.
  virtual void ShowProgress(const std::string& caption, uint64_t done, uint64_t total) = 0;
  // Hides the bar (ends the terminal's line); nothing when none is shown.
  virtual void HideProgress() = 0;
  virtual void SetMousePointer(int pointer) = 0;
  virtual int GetMousePointer() = 0;
  // Closes the window: Form_Unload runs, then the window is gone.
  virtual void Unload() = 0;
  // The toolkit's own event loop, after the load handler: returns once the
  // window is gone.
  virtual void RunUntilClosed() = 0;
  virtual bool Loaded() = 0;
};

}  // namespace qd
