#include "platform/headless/headless_toolkit.h"

#include "platform/form_design.h"

namespace qd {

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
      if (text != status_ && !text.empty()) {
        std::fprintf(out_, "%s\n", ForTerminal(text).c_str());
        std::fflush(out_);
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

void HeadlessToolkit::DoEvents() {
  if (events_ == nullptr || interval_ms_ <= 0 || in_tick_) return;
  auto now = SteadyClock::now();
  if (now < next_tick_) return;
  next_tick_ = now + std::chrono::milliseconds(interval_ms_);
  in_tick_ = true;
  events_->Timer1_Timer();
  in_tick_ = false;
}

void HeadlessToolkit::MsgBox(const std::string& text, int style, const std::string& title) {
  std::string heading = title.empty() ? std::string("qdLuLir") : title;
  std::fprintf(err_, "[%s]%s %s\n", heading.c_str(), style == kMsgExclamation ? " (!)" : "",
               ForTerminal(text).c_str());
  std::fflush(err_);
}

void HeadlessToolkit::Unload() {
  if (events_ == nullptr) return;
  WindowEvents* events = events_;
  events->Form_Unload();
  events_ = nullptr;
  interval_ms_ = 0;
}

void HeadlessToolkit::RunUntilClosed() {
  if (events_ != nullptr) events_->C_eci_Click();
}

}  // namespace qd
