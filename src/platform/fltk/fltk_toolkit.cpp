#include "platform/fltk/fltk_toolkit.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/form_design.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/progress_bar.h"

namespace qd {
namespace {

constexpr char kDefaultTitle[] = "qdLuLir";
constexpr char kWindowCaption[] = "Form1";
constexpr char kWindowClass[] = "qdlulir";

constexpr int kMessagePointsX100 = 975;

Fl_Color FltkColour(const DesignColour& colour) {
  return fl_rgb_color(colour.red, colour.green, colour.blue);
}

using SteadyClock = std::chrono::steady_clock;

// A yield looks at the X connection and the timers at most this often
// (unless a tick is due): a look costs microseconds, and the drive search
// yields at every folder entry.
constexpr auto kCheckSpacing = std::chrono::milliseconds(1);

// The longest Show waits for the window to appear on screen.
constexpr auto kMapWait = std::chrono::seconds(2);

int PointsToPixels(int points_x100) {
  return static_cast<int>(std::lround(points_x100 / 100.0 * 96.0 / 72.0));
}
int FontPixels(const ControlDesign& design) {
  return PointsToPixels(design.font_points_x100 != 0 ? design.font_points_x100
                                                     : kDialogFontPointsX100);
}

// Arial where the machine has it, else a sans with the same metrics, else
// FLTK's own sans. The font list is read once.
Fl_Font SansFont() {
  static const Fl_Font font = [] {
    const int count = Fl::set_fonts(nullptr);
    for (const char* wanted : {" Arial", " Liberation Sans", " Arimo"}) {
      for (int i = 0; i < count; ++i) {
        const char* name = Fl::get_font(static_cast<Fl_Font>(i));
        if (name != nullptr && strcasecmp(name, wanted) == 0) return static_cast<Fl_Font>(i);
      }
    }
    return FL_HELVETICA;
  }();
  return font;
}

// FLTK paints nothing into a new window before its first expose event, so a
// repaint right after show() would leave it blank: the window notes its
// first painting, and Show waits for it.
class MainWindow final : public Fl_Double_Window {
 public:
  MainWindow(int x, int y)
      : Fl_Double_Window(x, y, kFormClientWidth, kFormClientHeight, kWindowCaption) {}
  bool Painted() const { return painted_; }

 protected:
  void draw() override {
    Fl_Double_Window::draw();
    painted_ = true;
  }

 private:
  bool painted_ = false;
};

// Handles events until the window is painted, or a bounded while for a
// window manager that never maps it.
void WaitUntilPainted(MainWindow& window) {
  const auto give_up = SteadyClock::now() + kMapWait;
  while (window.shown() && !window.Painted() && SteadyClock::now() < give_up) Fl::wait(0.01);
}

// The filled part of the progress bar runs from `from` to `to`, thousandths
// of its width.
class ProgressBar final : public Fl_Widget {
 public:
  ProgressBar() : Fl_Widget(kProgressLeft, kProgressTop, kProgressWidth, kProgressHeight) {}
  void Set(BarPart part) {
    if (part == part_) return;
    part_ = part;
    redraw();
  }

 protected:
  void draw() override {
    fl_rectf(x(), y(), w(), h(), FltkColour(kProgressTrack));
    const int left = x() + w() * part_.from / 1000;
    const int right = x() + w() * part_.to / 1000;
    if (right > left) fl_rectf(left, y(), right - left, h(), FltkColour(kProgressFill));
  }

 private:
  BarPart part_;
};

// The labels' widgets reach 3 pixels beyond the designed area on each side,
// as FLTK's own labels are inset that much; the text is drawn in the area.
constexpr int kLabelInset = 3;

// Arial and the sans fonts made to its measures (Liberation Sans, Arimo):
// ascent and descent in a 2048-unit em.
constexpr double kArialAscent = 1854.0 / 2048.0;
constexpr double kArialDescent = 434.0 / 2048.0;

// A label as Windows draws a static control's text: words wrapped inside the
// designed width, a line break at each CR (a CR LF pair is one), lines one
// font height apart, clipped to the designed area. The font height is
// ascent plus descent rounded as Windows rounds them (23 pixels for Arial at
// 21), where FLTK's own labels round each up and put lines 25 pixels apart,
// so that the fourth line of the status label no longer fits.
class Label final : public Fl_Box {
 public:
  explicit Label(const ControlDesign& design)
      : Fl_Box(design.left - kLabelInset, design.top, design.width + 2 * kLabelInset,
               design.height) {
    box(FL_NO_BOX);
    labelfont(SansFont());
    labelsize(FontPixels(design));
    labelcolor(FltkColour(kFormLabelText));
  }
  void SetText(const std::string& text) {
    text_ = ForTerminal(text);
    redraw();
  }

 protected:
  void draw() override {
    fl_font(labelfont(), labelsize());
    fl_color(labelcolor());
    int pitch = fl_height();
    int ascent = fl_height() - fl_descent();
    if (labelfont() != FL_HELVETICA) {
      ascent = static_cast<int>(std::lround(labelsize() * kArialAscent));
      pitch = ascent + static_cast<int>(std::lround(labelsize() * kArialDescent));
    }
    const int left = x() + kLabelInset;
    fl_push_clip(left, y(), w() - 2 * kLabelInset, h());
    int baseline = y() + ascent;
    for (const std::string& line : Wrapped(w() - 2 * kLabelInset)) {
      if (baseline - ascent >= y() + h()) break;
      fl_draw(line.c_str(), static_cast<int>(line.size()), left, baseline);
      baseline += pitch;
    }
    fl_pop_clip();
  }

 private:
  // The lines of the text in `width` pixels of the current font: each
  // paragraph filled word by word; a word wider than the whole line stands
  // on a line of its own.
  std::vector<std::string> Wrapped(int width) const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      const size_t end = std::min(text_.find('\n', start), text_.size());
      const std::string paragraph = text_.substr(start, end - start);
      std::string line;
      size_t at = 0;
      while (at < paragraph.size()) {
        // The next word with the blanks before it.
        size_t word_end = paragraph.find_first_not_of(' ', at);
        word_end = word_end == std::string::npos ? paragraph.size()
                                                 : std::min(paragraph.find(' ', word_end),
                                                            paragraph.size());
        const std::string piece = paragraph.substr(at, word_end - at);
        if (!line.empty() && fl_width((line + piece).c_str()) > width) {
          lines.push_back(line);
          line = piece.substr(std::min(piece.find_first_not_of(' '), piece.size()));
        } else {
          line += piece;
        }
        at = word_end;
      }
      lines.push_back(line);
      if (end >= text_.size()) break;
      start = end + 1;
    }
    return lines;
  }

  std::string text_;
};

class FltkToolkit final : public Toolkit {
 public:
  FltkToolkit() = default;
  ~FltkToolkit() override {
    Fl::remove_timeout(OnTick, this);
    window_.reset();
    // Sends the window's destruction now: the caller may make no other X call.
    Fl::flush();
  }

  void LoadWindow(WindowEvents& events) override;
  void SetText(Control control, const std::string& text) override;
  std::string Text(Control control) override { return texts_[Index(control)]; }
  void Show() override;
  void Refresh() override { Fl::flush(); }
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
  bool Loaded() override { return events_ != nullptr; }

 private:
  static size_t Index(Control control) { return static_cast<size_t>(control); }
  Fl_Widget* WidgetOf(Control control);
  void ScheduleTick();
  void ApplyPointer();
  static void OnTick(void* data);
  static void OnExitClick(Fl_Widget*, void* data);
  static void OnWindowClose(Fl_Widget*, void* data);

  WindowEvents* events_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  Label* label2_ = nullptr;
  Label* label3_ = nullptr;
  Label* stato_ = nullptr;
  Fl_Button* eci_ = nullptr;
  ProgressBar* progress_ = nullptr;
  SteadyClock::time_point progress_since_{};
  std::array<std::string, 4> texts_;  // as given, CRs kept; indexed by Control
  int interval_ms_ = 0;
  bool tick_scheduled_ = false;
  bool in_tick_ = false;
  int pointer_ = kPointerDefault;
  SteadyClock::time_point next_tick_due_ = SteadyClock::time_point::max();
  SteadyClock::time_point last_check_{};
};

void FltkToolkit::LoadWindow(WindowEvents& events) {
  events_ = &events;
  if (!window_) {
    // Centred on the screen; a borderless window has no other way to be moved.
    window_ = std::make_unique<MainWindow>((Fl::w() - kFormClientWidth) / 2,
                                           (Fl::h() - kFormClientHeight) / 2);
    window_->border(0);
    window_->color(FltkColour(kFormBackground));
    window_->xclass(kWindowClass);
    window_->size_range(kFormClientWidth, kFormClientHeight, kFormClientWidth, kFormClientHeight);
    window_->callback(OnWindowClose, this);

    for (const ControlDesign& design : kFormControls) {
      switch (design.control) {
        case Control::kCEci:
          eci_ = new Fl_Button(design.left, design.top, design.width, design.height);
          eci_->labelfont(SansFont());
          eci_->labelsize(FontPixels(design));
          eci_->callback(OnExitClick, this);
          break;
        case Control::kLStato: stato_ = new Label(design); break;
        case Control::kLabel2: label2_ = new Label(design); break;
        case Control::kLabel3: label3_ = new Label(design); break;
      }
    }
    progress_ = new ProgressBar();
    progress_->hide();
    window_->end();
  }
  for (const ControlDesign& design : kFormControls) SetText(design.control, design.text);
}

Fl_Widget* FltkToolkit::WidgetOf(Control control) {
  switch (control) {
    case Control::kLabel2:
      return label2_;
    case Control::kLabel3:
      return label3_;
    case Control::kLStato:
      return stato_;
    case Control::kCEci:
      return eci_;
  }
  return nullptr;
}

void FltkToolkit::SetText(Control control, const std::string& text) {
  texts_[Index(control)] = text;
  Fl_Widget* widget = WidgetOf(control);
  if (widget == nullptr) return;
  if (control == Control::kCEci)
    widget->copy_label(FltkLabelText(text, true).c_str());
  else
    static_cast<Label*>(widget)->SetText(text);
  // The labels have no background of their own: the window repaints the
  // area under the old text.
  window_->redraw();
}

void FltkToolkit::Show() {
  if (!window_ || events_ == nullptr) return;
  const bool first = !window_->shown();
  window_->show();
  if (first) WaitUntilPainted(*window_);
  ApplyPointer();
}

void FltkToolkit::SetTimerInterval(int milliseconds) {
  Fl::remove_timeout(OnTick, this);
  tick_scheduled_ = false;
  next_tick_due_ = SteadyClock::time_point::max();
  interval_ms_ = milliseconds > 0 ? milliseconds : 0;
  ScheduleTick();
}

void FltkToolkit::ScheduleTick() {
  if (interval_ms_ <= 0 || events_ == nullptr || tick_scheduled_) return;
  Fl::add_timeout(interval_ms_ / 1000.0, OnTick, this);
  tick_scheduled_ = true;
  next_tick_due_ = SteadyClock::now() + std::chrono::milliseconds(interval_ms_);
}

void FltkToolkit::DoEvents() {
  const auto now = SteadyClock::now();
  if (now - last_check_ < kCheckSpacing && now < next_tick_due_) return;
  last_check_ = now;
  Fl::check();
}

// The next tick is counted from the end of this one, so a handler that
// yields never finds a second tick of its own timer waiting inside it.
void FltkToolkit::OnTick(void* data) {
  auto* self = static_cast<FltkToolkit*>(data);
  self->tick_scheduled_ = false;
  self->next_tick_due_ = SteadyClock::time_point::max();
  if (self->events_ != nullptr && !self->in_tick_) {
    struct TickScope {
      bool& flag;
      explicit TickScope(bool& f) : flag(f) { flag = true; }
      ~TickScope() { flag = false; }
    } scope(self->in_tick_);
    self->events_->Timer1_Timer();
  }
  self->ScheduleTick();
}

void FltkToolkit::OnExitClick(Fl_Widget*, void* data) {
  auto* self = static_cast<FltkToolkit*>(data);
  if (self->events_ != nullptr) self->events_->C_eci_Click();
}

// The window manager's close (or the session ending) unloads the window as
// the exit button's handler would; Escape, which FLTK also routes here, does not.
void FltkToolkit::OnWindowClose(Fl_Widget*, void* data) {
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  static_cast<FltkToolkit*>(data)->Unload();
}

void FltkToolkit::ShowProgress(const std::string&, uint64_t done, uint64_t total) {
  if (progress_ == nullptr) return;
  if (!progress_->visible()) {
    progress_since_ = SteadyClock::now();
    progress_->show();
  }
  progress_->Set(ProgressBarPart(
      done, total, std::chrono::duration<double>(SteadyClock::now() - progress_since_).count()));
}

void FltkToolkit::HideProgress() {
  if (progress_ == nullptr || !progress_->visible()) return;
  progress_->hide();
  progress_->Set({});
  window_->redraw();
}

void FltkToolkit::SetMousePointer(int pointer) {
  pointer_ = pointer;
  ApplyPointer();
}

void FltkToolkit::ApplyPointer() {
  if (!window_ || !window_->shown()) return;
  window_->cursor(pointer_ == kPointerHourglass ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  // The caller may now be busy for a long time without yielding.
  XFlush(fl_display);
}

void FltkToolkit::Unload() {
  if (events_ == nullptr) return;
  WindowEvents* events = events_;
  events_ = nullptr;  // a nested Unload from the handler finds nothing to do
  Fl::remove_timeout(OnTick, this);
  tick_scheduled_ = false;
  next_tick_due_ = SteadyClock::time_point::max();
  events->Form_Unload();
  // Hidden, not deleted: this may run inside the button's own callback.
  if (window_) window_->hide();
  Fl::flush();
}

void FltkToolkit::RunUntilClosed() {
  // A window still loaded after its load handler is shown, as a start-up
  // form would be.
  if (events_ != nullptr && window_ && !window_->shown()) Show();
  while (events_ != nullptr && window_ && window_->shown()) Fl::wait();
  // Gone without passing through Unload (the display was closed under it).
  Unload();
}

void FltkToolkit::MsgBox(const std::string& text, int style, const std::string& title) {
  const std::string heading = title.empty() ? std::string(kDefaultTitle) : title;
  const bool exclamation = style == kMsgExclamation;
  // Only the window shows the box: standard error takes boxes in headless
  // runs alone, as on every system.
  constexpr int kMargin = 14;
  constexpr int kIcon = 32;
  constexpr int kMaxTextWidth = 380;
  constexpr int kMinWidth = 240;
  constexpr int kButtonWidth = 80;
  constexpr int kButtonHeight = 26;

  const std::string shown = FltkLabelText(text);
  const Fl_Font font = SansFont();
  const int font_size = PointsToPixels(kMessagePointsX100);
  fl_font(font, font_size);
  int text_w = kMaxTextWidth;
  int text_h = 0;
  fl_measure(shown.c_str(), text_w, text_h);
  const int text_x = kMargin + (exclamation ? kIcon + kMargin : 0);
  const int body_h = std::max(text_h, exclamation ? kIcon : 0);
  const int width = std::max(kMinWidth, text_x + text_w + kMargin);
  const int height = kMargin + body_h + kMargin + kButtonHeight + kMargin;

  Fl_Window box(width, height, heading.c_str());
  box.xclass(kWindowClass);
  if (exclamation) {
    auto* icon = new Fl_Box(kMargin, kMargin, kIcon, kIcon, "!");
    icon->box(FL_OVAL_BOX);
    icon->color(fl_rgb_color(255, 204, 0));
    icon->labelfont(FL_HELVETICA_BOLD);
    icon->labelsize(22);
    icon->labelcolor(FL_BLACK);
  }
  auto* message = new Fl_Box(text_x - kLabelInset, kMargin + (body_h - text_h) / 2,
                             text_w + 2 * kLabelInset, text_h);
  message->box(FL_NO_BOX);
  message->labelfont(font);
  message->labelsize(font_size);
  message->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  message->copy_label(shown.c_str());
  auto* ok = new Fl_Return_Button(width - kMargin - kButtonWidth, height - kMargin - kButtonHeight,
                                  kButtonWidth, kButtonHeight, "OK");
  ok->labelfont(font);
  ok->labelsize(font_size);
  ok->callback([](Fl_Widget* button, void*) { button->window()->hide(); });
  box.end();
  box.set_modal();

  if (window_ && window_->shown())
    box.position(window_->x() + (window_->w() - width) / 2,
                 window_->y() + (window_->h() - height) / 2);
  else
    box.position((Fl::w() - width) / 2, (Fl::h() - height) / 2);
  box.show();
  // Ticks and painting go on while the box waits; clicks on the main window
  // do not reach it.
  while (box.shown()) Fl::wait();
}

}  // namespace

std::string FltkLabelText(const std::string& text, bool button) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '@') {
      out += "@@";
    } else if (c == '&' && button) {
      out += "&&";
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Toolkit> CreateFltkToolkit() {
  if (fl_display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    // Opened here rather than by FLTK, which ends the process when it cannot.
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return nullptr;
    fl_open_display(display);
  }
  return std::make_unique<FltkToolkit>();
}

}  // namespace qd
