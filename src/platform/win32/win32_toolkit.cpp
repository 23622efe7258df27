/*
 * Runs the tool's single window: a borderless popup whose child controls come from kFormControls,
 * with a timer, message boxes, a cursor and a self-drawn progress bar. CreateWin32Toolkit calls
 * Create, which registers the class and builds the window and its controls. WindowProc finds the
 * object through the window's user data and hands every message to Handle. LoadWindow then
 * attaches the WindowEvents and starts the timer, and from then on timer ticks and button clicks
 * are passed to those events until Unload calls Form_Unload and destroys the window. Control texts
 * are kept in texts_, so Text answers even with no window, and RunUntilClosed pumps messages until
 * WM_DESTROY sets closed_.
 */
#include "platform/win32/win32_toolkit.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <iterator>
#include <string>

#include "platform/form_design.h"
#include "platform/progress_bar.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::Narrow;
using win32::Widen;

constexpr wchar_t kClassName[] = L"qdLuLirForm1";
constexpr wchar_t kDefaultTitle[] = L"qdLuLir";

// WM_TIMER messages with any other id fall through to DefWindowProcW.
constexpr UINT_PTR kTimerId = 1;
// Control identifiers: this plus the control's place in kFormControls.
constexpr int kFirstControlId = 100;
constexpr size_t kControlCount = std::size(kFormControls);
// The progress bar, drawn by the window itself.
constexpr RECT kProgressRect{kProgressLeft, kProgressTop, kProgressLeft + kProgressWidth,
                             kProgressTop + kProgressHeight};

constexpr COLORREF Win32Colour(const DesignColour& colour) {
  return RGB(colour.red, colour.green, colour.blue);
}

// The system's stock cursors and icons are integer resources; their names
// come in the narrow form unless UNICODE is defined.
LPCWSTR StockResource(LPSTR id) { return reinterpret_cast<LPCWSTR>(id); }

// Linear search; a control missing from the design maps to index 0, so Text and SetText then act
// on the first control's slot.
size_t IndexOf(Control control) {
  for (size_t i = 0; i < kControlCount; ++i)
    if (kFormControls[i].control == control) return i;
  return 0;
}

class Win32Toolkit final : public Toolkit {
 public:
  // Seeded before any window exists, so Create can give each control its initial text.
  Win32Toolkit() {
    for (size_t i = 0; i < kControlCount; ++i) texts_[i] = kFormControls[i].text;
  }
  // The user data is cleared first so that messages sent during DestroyWindow reach DefWindowProcW
  // instead of a half-destroyed object. Fonts and the brush are deleted only after the window and
  // its controls, which still use them, are gone.
  ~Win32Toolkit() override {
    if (hwnd_ != nullptr) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
    for (HFONT font : fonts_)
      if (font != nullptr) DeleteObject(font);
    if (background_ != nullptr) DeleteObject(background_);
  }
  Win32Toolkit(const Win32Toolkit&) = delete;
  Win32Toolkit& operator=(const Win32Toolkit&) = delete;

  // Registers the class and makes the (hidden) window; false when the
  // system has no desktop for it.
  bool Create();

  void LoadWindow(WindowEvents& events) override;
  void SetText(Control control, const std::string& text) override;
  std::string Text(Control control) override { return texts_[IndexOf(control)]; }
  void Show() override;
  void Refresh() override;
  void SetTimerInterval(int milliseconds) override;
  int TimerInterval() override { return interval_ms_; }
  void DoEvents() override;
  void MsgBox(const std::string& text, int style, const std::string& title) override;
  void ShowProgress(const std::string& caption, uint64_t done, uint64_t total) override;
  void HideProgress() override;
  void SetMousePointer(int pointer) override;
  int GetMousePointer() override { return pointer_; }
  void Unload() override;
  void RunUntilClosed() override;
  // True only between LoadWindow and Unload while the window exists.
  bool Loaded() override { return hwnd_ != nullptr && events_ != nullptr; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void ApplyTimer();
  void SetProgressPart(BarPart part);
  void PaintProgress(HDC dc);
  // One tick of the window's timer, handed to Timer1_Timer.
  void Tick();
  HCURSOR PointerCursor() const {
    return LoadCursorW(nullptr, StockResource(pointer_ == kPointerHourglass ? IDC_WAIT : IDC_ARROW));
  }

  HWND hwnd_ = nullptr;
  // An entry stays null when its control could not be made, and every entry is cleared at
  // WM_DESTROY; SetText checks it.
  std::array<HWND, kControlCount> controls_{};
  std::array<std::string, kControlCount> texts_;
  std::array<HFONT, kControlCount> fonts_{};  // null: the standard font
  HBRUSH background_ = nullptr;
  // Not owned. Null before LoadWindow and after Unload, which stops both clicks and ticks.
  WindowEvents* events_ = nullptr;
  int interval_ms_ = 0;
  int pointer_ = kPointerDefault;
  // Guards against a tick starting while another is running, for instance during the modal loop of
  // a message box.
  bool in_tick_ = false;
  // Set once and never cleared, so a second Unload and late clicks do nothing.
  bool unloading_ = false;
  bool closed_ = false;
  // The filled part of the progress bar, thousandths of its width.
  bool progress_shown_ = false;
  BarPart progress_part_;
  // Start of the current showing; the elapsed seconds go to ProgressBarPart.
  std::chrono::steady_clock::time_point progress_since_{};
};

// Arial of the given size (hundredths of a point) at 96 dots per inch,
// normal weight, Western character set.
HFONT MakeArial(int points_x100) {
  // Negative heights ask for the character height. For 12 points (1200): (1200 * 96 + 3600) / 7200
  // = 16, so the height is -16 pixels.
  int height = -((points_x100 * 96 + 7200 / 2) / 7200);
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, L"Arial");
}

// The order matters: the brush comes before the class that paints with it, and the window before
// the children it parents. A class left registered by an earlier toolkit is accepted.
bool Win32Toolkit::Create() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  background_ = CreateSolidBrush(Win32Colour(kFormBackground));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Win32Toolkit::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, StockResource(IDC_ARROW));
  window_class.hbrBackground = background_;
  window_class.lpszClassName = kClassName;
  window_class.hIcon = LoadIconW(nullptr, StockResource(IDI_APPLICATION));
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return false;

  // Centred on the primary screen's work area.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  // If the query fails, the full screen size set above is used instead.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // For a work area 1920 wide and a form 600 wide, left = (1920 - 600) / 2 = 660.
  int left = work.left + (work.right - work.left - kFormClientWidth) / 2;
  int top = work.top + (work.bottom - work.top - kFormClientHeight) / 2;
  // WS_POPUP without WS_BORDER or WS_CAPTION: the client area is the whole window.
  hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kClassName, L"Form1", WS_POPUP | WS_CLIPCHILDREN, left,
                          top, kFormClientWidth, kFormClientHeight, nullptr, nullptr, instance,
                          this);
  if (hwnd_ == nullptr) return false;

  // A stock font, shared by the system and never deleted here.
  HFONT standard = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  for (size_t i = 0; i < kControlCount; ++i) {
    const ControlDesign& design = kFormControls[i];
    // Only the kCEci control is a button; SS_NOPREFIX makes labels show an ampersand literally.
    const bool button = design.control == Control::kCEci;
    const DWORD style =
        WS_CHILD | WS_VISIBLE | (button ? BS_PUSHBUTTON | WS_TABSTOP : SS_LEFT | SS_NOPREFIX);
    // The control at index 2, for example, gets id 102, the number WM_COMMAND carries back.
    const int id = kFirstControlId + static_cast<int>(i);
    controls_[i] = CreateWindowExW(0, button ? L"BUTTON" : L"STATIC",
                                   Widen(WithCrLf(texts_[i])).c_str(), style, design.left,
                                   design.top, design.width, design.height, hwnd_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                                   nullptr);
    // Zero means the standard font; any font created here is owned by fonts_.
    if (design.font_points_x100 != 0) fonts_[i] = MakeArial(design.font_points_x100);
    HFONT font = fonts_[i] != nullptr ? fonts_[i] : standard;
    if (controls_[i] != nullptr)
      SendMessageW(controls_[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  // Succeeds even if some child controls failed, since those only leave null entries.
  return true;
}

LRESULT CALLBACK Win32Toolkit::WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                          LPARAM lparam) {
  // lpCreateParams is the this pointer given to CreateWindowExW. Messages that come before
  // WM_NCCREATE find no object and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->Handle(hwnd, message, wparam, lparam);
}

LRESULT Win32Toolkit::Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CTLCOLORSTATIC: {
      // The labels draw their text on the window's own background.
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, Win32Colour(kFormLabelText));
      SetBkColor(dc, Win32Colour(kFormBackground));
      SetBkMode(dc, TRANSPARENT);
      // The returned brush paints the label background; it stays owned by this object.
      return reinterpret_cast<LRESULT>(background_);
    }
    // A click counts only while events are attached and no unload is under way; other commands
    // reach DefWindowProcW.
    case WM_COMMAND:
      if (LOWORD(wparam) == static_cast<WORD>(kFirstControlId + IndexOf(Control::kCEci)) &&
          HIWORD(wparam) == BN_CLICKED &&
          events_ != nullptr && !unloading_) {
        events_->C_eci_Click();
        return 0;
      }
      break;
    case WM_TIMER:
      if (wparam != kTimerId) break;
      Tick();
      return 0;
    case WM_PAINT: {
      // BeginPaint and EndPaint validate the region even when nothing is drawn; without them
      // WM_PAINT would keep arriving.
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      if (hwnd == hwnd_ && progress_shown_) PaintProgress(dc);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_SETCURSOR:
      // The screen pointer set by the program wins over the class cursor.
      if (pointer_ == kPointerHourglass) {
        SetCursor(PointerCursor());
        return TRUE;
      }
      // Otherwise the default handling sets the class's arrow.
      break;
    case WM_CLOSE:
      // Alt+F4 or the task bar: the same unload as the exit button's.
      Unload();
      return 0;
    case WM_DESTROY:
      // Children are destroyed along with the window, so their handles are cleared. closed_ ends
      // RunUntilClosed, and a null hwnd_ turns later calls into no-ops.
      if (hwnd == hwnd_) {
        KillTimer(hwnd, kTimerId);
        hwnd_ = nullptr;
        controls_.fill(nullptr);
        closed_ = true;
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void Win32Toolkit::Tick() {
  // A tick does not start again while the previous one is still running
  // (its handler yields to the event loop at its end).
  if (events_ == nullptr || in_tick_ || interval_ms_ <= 0) return;
  in_tick_ = true;
  events_->Timer1_Timer();
  in_tick_ = false;
}

// Call after Create, since ApplyTimer needs the window. The design texts overwrite any set
// earlier, and `events` must outlive the window or the next Unload.
void Win32Toolkit::LoadWindow(WindowEvents& events) {
  events_ = &events;
  for (const ControlDesign& design : kFormControls) SetText(design.control, design.text);
  ApplyTimer();
}

void Win32Toolkit::SetText(Control control, const std::string& text) {
  size_t i = IndexOf(control);
  // Stored as given, without CR LF, so Text returns exactly what was set.
  texts_[i] = text;
  if (controls_[i] != nullptr) SetWindowTextW(controls_[i], Widen(WithCrLf(text)).c_str());
}

void Win32Toolkit::Show() {
  if (hwnd_ == nullptr) return;
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void Win32Toolkit::Refresh() {
  if (hwnd_ != nullptr)
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void Win32Toolkit::SetTimerInterval(int milliseconds) {
  // Negative intervals are stored as zero, which stops the timer.
  interval_ms_ = milliseconds < 0 ? 0 : milliseconds;
  ApplyTimer();
}

void Win32Toolkit::ApplyTimer() {
  if (hwnd_ == nullptr) return;
  // SetTimer with the same id replaces the running timer, so a new interval takes effect at once.
  if (interval_ms_ > 0 && events_ != nullptr)
    SetTimer(hwnd_, kTimerId, static_cast<UINT>(interval_ms_), nullptr);
  else
    KillTimer(hwnd_, kTimerId);
}

void Win32Toolkit::DoEvents() {
  MSG message;
  // Drains every queued message, then returns. IsDialogMessageW gives the button keyboard handling
  // such as Tab and Enter.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Left for the outer loop to see.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    if (hwnd_ != nullptr && IsDialogMessageW(hwnd_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32Toolkit::MsgBox(const std::string& text, int style, const std::string& title) {
  UINT flags = MB_OK | MB_SETFOREGROUND;
  if (style == kMsgExclamation) flags |= MB_ICONEXCLAMATION;
  std::wstring caption = title.empty() ? std::wstring(kDefaultTitle) : Widen(title);
  // A hidden window is no owner. Without an owner, MB_TASKMODAL disables the thread's top-level
  // windows while the box is open.
  HWND owner = (hwnd_ != nullptr && IsWindowVisible(hwnd_)) ? hwnd_ : nullptr;
  if (owner == nullptr) flags |= MB_TASKMODAL;
  // MessageBoxW runs its own loop, so timer ticks can be dispatched while the box is open.
  MessageBoxW(owner, Widen(WithCrLf(text)).c_str(), caption.c_str(), flags);
}

void Win32Toolkit::ShowProgress(const std::string&, uint64_t done, uint64_t total) {
  if (!progress_shown_) {
    progress_shown_ = true;
    progress_since_ = std::chrono::steady_clock::now();
    // The remembered part is reset so that no part left from an earlier showing suppresses the
    // first repaint.
    progress_part_ = {-1, -1};
  }
  SetProgressPart(ProgressBarPart(
      done, total,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - progress_since_).count()));
}

void Win32Toolkit::HideProgress() {
  if (!progress_shown_) return;
  progress_shown_ = false;
  // Erasing with TRUE lets the background brush cover the bar's area.
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, &kProgressRect, TRUE);
}

void Win32Toolkit::SetProgressPart(BarPart part) {
  if (part == progress_part_) return;
  progress_part_ = part;
  // Repaints only when the part changes. Erasing is not needed, because PaintProgress fills the
  // whole rectangle with the track colour first.
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, &kProgressRect, FALSE);
}

void Win32Toolkit::PaintProgress(HDC dc) {
  HBRUSH track = CreateSolidBrush(Win32Colour(kProgressTrack));
  HBRUSH fill = CreateSolidBrush(Win32Colour(kProgressFill));
  FillRect(dc, &kProgressRect, track);
  const LONG width = kProgressRect.right - kProgressRect.left;
  RECT part = kProgressRect;
  // Integer thousandths of the width: with a width of 300, a part from 0 to 500 fills from left to
  // left + 150.
  part.left = kProgressRect.left + width * progress_part_.from / 1000;
  part.right = kProgressRect.left + width * progress_part_.to / 1000;
  if (part.right > part.left) FillRect(dc, &part, fill);
  DeleteObject(fill);
  DeleteObject(track);
}

void Win32Toolkit::SetMousePointer(int pointer) {
  pointer_ = pointer;
  // SetCursor changes the cursor now; WM_SETCURSOR keeps the hourglass when the mouse moves.
  SetCursor(PointerCursor());
}

void Win32Toolkit::Unload() {
  if (unloading_ || hwnd_ == nullptr) return;
  unloading_ = true;
  // Form_Unload runs while the window still exists. hwnd_ is tested again afterwards because
  // WM_DESTROY clears it if the window went away meanwhile.
  if (events_ != nullptr) events_->Form_Unload();
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  // Clearing these makes Loaded false and stops ticks for good.
  events_ = nullptr;
  interval_ms_ = 0;
}

void Win32Toolkit::RunUntilClosed() {
  MSG message;
  // Returns at once when there is no window. GetMessageW gives 0 for WM_QUIT and -1 on error, and
  // both end the loop.
  while (!closed_ && hwnd_ != nullptr) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // WM_QUIT or a broken queue
    if (hwnd_ != nullptr && IsDialogMessageW(hwnd_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

// For example, "a\rb\nc\r\nd" becomes "a\r\nb\r\nc\r\nd": a CR LF pair is kept as a single break.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Toolkit> CreateWin32Toolkit() {
  auto toolkit = std::make_unique<Win32Toolkit>();
  // On failure the toolkit is destroyed here, and its destructor frees the brush and any window
  // already made.
  if (!toolkit->Create()) return nullptr;
  return toolkit;
}

}  // namespace qd
