// The FLTK toolkit in this process, on a private X server: ticks, yields,
// the exit button, unloading, the status line's layout, message boxes.
#include "platform/fltk/fltk_toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "gui/x_session.h"

namespace qd::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr Rgb kBackground{64, 64, 64};
constexpr Rgb kLabelText{224, 224, 224};

TEST(FltkLabelTextTest, ShowsTextLiterally) {
  struct Case {
    const char* text;
    bool button;
    const char* label;
  } cases[] = {
      {"Aggiornamento eseguito correttamente.", false, "Aggiornamento eseguito correttamente."},
      {"riga uno\rriga due", false, "riga uno\nriga due"},
      {"riga uno\r\nriga due", false, "riga uno\nriga due"},
      {"uno\r\rtre", false, "uno\n\ntre"},
      {"fine\r", false, "fine\n"},
      {"a\nb", false, "a\nb"},
      {"@menu", false, "@@menu"},
      {"posta@server", false, "posta@@server"},
      {"Salva & esci", false, "Salva & esci"},
      {"Salva & esci", true, "Salva && esci"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FltkLabelText(c.text, c.button), c.label);
  }
}

// Creating the toolkit in a fresh process (the display, once open, stays).
TEST(FltkCreateTest, GivesNothingWhenNoDisplayAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* display : {"", ":65000"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    EXPECT_EXIT(
        {
          setenv("DISPLAY", display, 1);
          std::exit(CreateFltkToolkit() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        std::exit(CreateFltkToolkit() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class Recorder final : public WindowEvents {
 public:
  void Timer1_Timer() override {
    ++ticks;
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (on_tick) on_tick();
    --depth;
  }
  void C_eci_Click() override {
    ++clicks;
    if (on_click) on_click();
  }
  void Form_Unload() override { ++unloads; }

  int ticks = 0, clicks = 0, unloads = 0;
  int depth = 0, max_depth = 0;
  std::function<void()> on_tick, on_click;
};

class FltkToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SharedDisplay(&why)) GTEST_SKIP() << "no X server: " << why;
    toolkit_ = CreateFltkToolkit();
    ASSERT_NE(toolkit_, nullptr);
    toolkit_->LoadWindow(events_);
  }

  // Yields until `done` holds; false when `seconds` pass first.
  bool YieldUntil(const std::function<bool()>& done, double seconds) {
    const auto give_up = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (SteadyClock::now() >= give_up) return false;
      toolkit_->DoEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void YieldFor(double seconds) { YieldUntil([] { return false; }, seconds); }

  bool MainWindowVisible() {
    for (const XWindow& window : FindWindows("qdlulir"))
      if (window.name == "Form1") return true;
    return false;
  }

  Recorder events_;
  std::unique_ptr<Toolkit> toolkit_;
};

TEST_F(FltkToolkitTest, TicksArriveOnlyWhileYieldingAndStopAtZero) {
  toolkit_->SetTimerInterval(20);
  EXPECT_EQ(toolkit_->TimerInterval(), 20);
  // Several intervals pass without a yield: nothing may run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_.ticks, 0);
  ASSERT_TRUE(YieldUntil([&] { return events_.ticks >= 3; }, 10));

  toolkit_->SetTimerInterval(0);
  EXPECT_EQ(toolkit_->TimerInterval(), 0);
  const int ticks = events_.ticks;
  YieldFor(0.2);
  EXPECT_EQ(events_.ticks, ticks);
}

// The tick handler yields (as the animation does) for longer than the
// interval: the ticks go on, one at a time.
TEST_F(FltkToolkitTest, TickHandlerThatYieldsIsNotEnteredTwice) {
  events_.on_tick = [this] {
    const auto until = SteadyClock::now() + std::chrono::milliseconds(40);
    while (SteadyClock::now() < until) toolkit_->DoEvents();
  };
  toolkit_->SetTimerInterval(10);
  ASSERT_TRUE(YieldUntil([&] { return events_.ticks >= 3; }, 10));
  EXPECT_EQ(events_.max_depth, 1);
}

TEST_F(FltkToolkitTest, UnloadRunsTheUnloadHandlerOnceAndEndsTheTicks) {
  toolkit_->Show();
  ASSERT_TRUE(MainWindowVisible());
  toolkit_->SetTimerInterval(10);
  toolkit_->Unload();
  toolkit_->Unload();
  EXPECT_EQ(events_.unloads, 1);
  EXPECT_FALSE(toolkit_->Loaded());
  YieldFor(0.1);
  EXPECT_EQ(events_.ticks, 0);
  EXPECT_FALSE(MainWindowVisible());
  toolkit_->RunUntilClosed();  // returns at once: nothing left to wait for
  EXPECT_EQ(events_.unloads, 1);
}

TEST_F(FltkToolkitTest, ExitButtonReachesItsHandlerWhileYielding) {
  events_.on_click = [this] { toolkit_->Unload(); };
  toolkit_->Show();
  const std::optional<XWindow> window = WaitForWindow("qdlulir", "Form1", 5);
  ASSERT_TRUE(window.has_value());
  ClickAt(window->x + 320 + 109 / 2, window->y + 252 + 29 / 2);
  ASSERT_TRUE(YieldUntil([&] { return events_.clicks > 0; }, 10));
  EXPECT_EQ(events_.clicks, 1);
  EXPECT_EQ(events_.unloads, 1);
  EXPECT_FALSE(MainWindowVisible());
  toolkit_->RunUntilClosed();
  EXPECT_EQ(events_.unloads, 1);
}

// The rows of the status line's area that hold text, as bands of
// consecutive rows (one per line of text), and the count of pixels off the
// background anywhere outside the window's controls.
struct StatusPicture {
  std::vector<std::pair<int, int>> bands;  // first and last row, from the area's top
  int stray = 0;
};

StatusPicture LookAtStatus(const XWindow& window) {
  StatusPicture picture;
  const std::optional<Screenshot> shot = TakeScreenshot();
  if (!shot) return picture;
  struct Area {
    int x, y, w, h;
  };
  const Area stato{68, 112, 369, 93};
  const Area controls[] = {{20, 4, 189, 41}, {20, 48, 121, 29}, stato, {320, 252, 109, 29}};
  bool in_band = false;
  for (int y = 0; y < window.height; ++y) {
    bool text_row = false;
    for (int x = 0; x < window.width; ++x) {
      const Rgb c = shot->At(window.x + x, window.y + y);
      bool inside = false;
      for (const Area& a : controls)
        inside = inside || (x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h);
      if (!inside && !(c == kBackground)) ++picture.stray;
      if (x >= stato.x && x < stato.x + stato.w && y >= stato.y && y < stato.y + stato.h &&
          !(c == kBackground))
        text_row = true;
    }
    if (text_row && !in_band) picture.bands.push_back({y - stato.y, y - stato.y});
    if (text_row) picture.bands.back().second = y - stato.y;
    in_band = text_row;
  }
  return picture;
}

TEST_F(FltkToolkitTest, StatusLineBreaksAtCarriageReturnsAndWrapsInsideItsWidth) {
  toolkit_->Show();
  const std::optional<XWindow> window = WaitForWindow("qdlulir", "Form1", 5);
  ASSERT_TRUE(window.has_value());

  toolkit_->SetText(Control::kLStato, "Riga uno");
  toolkit_->Refresh();
  const StatusPicture one = LookAtStatus(*window);
  ASSERT_EQ(one.bands.size(), 1u);
  EXPECT_EQ(one.stray, 0);
  // The next line's tallest letters start a few rows below this one's
  // descenders; an extra empty line would put them a whole line lower.
  const int next_line_starts_before = one.bands[0].second + 15;

  struct Case {
    const char* text;
    size_t lines;
  } cases[] = {
      {"Riga uno\rRiga due", 2},
      {"Riga uno\r\nRiga due", 2},
      {"Aggiornamento non disponibile;\rimpossibile accedere al sito oppure mancano i diritti",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    toolkit_->SetText(Control::kLStato, c.text);
    EXPECT_EQ(toolkit_->Text(Control::kLStato), c.text);
    toolkit_->Refresh();
    const StatusPicture picture = LookAtStatus(*window);
    EXPECT_EQ(picture.stray, 0) << "text outside the status line's area";
    ASSERT_EQ(picture.bands.size(), c.lines);
    // A CR LF pair is one line break, not two: the second line follows at
    // once.
    EXPECT_LT(picture.bands[1].first, next_line_starts_before);
  }

  // The four-line outcome fits whole, as on Windows: its last line is as tall
  // as the same words alone (the "g" reaches below the baseline) and ends
  // inside the area.
  toolkit_->SetText(Control::kLStato, "del programma.");
  toolkit_->Refresh();
  const StatusPicture alone = LookAtStatus(*window);
  ASSERT_EQ(alone.bands.size(), 1u);
  toolkit_->SetText(Control::kLStato,
                    "Aggiornamento eseguito correttamente.\rOra sar\xC3\xA0 eseguita la nuova "
                    "versione del programma.");
  toolkit_->Refresh();
  const StatusPicture outcome = LookAtStatus(*window);
  ASSERT_EQ(outcome.bands.size(), 4u);
  const std::pair<int, int> last = outcome.bands.back();
  EXPECT_EQ(last.second - last.first, alone.bands[0].second - alone.bands[0].first);
  EXPECT_LT(last.second, 93 - 1);

  // An empty text leaves the area as bare background.
  toolkit_->SetText(Control::kLStato, "");
  toolkit_->Refresh();
  EXPECT_TRUE(LookAtStatus(*window).bands.empty());
}

// Clicks OK on the first visible box named `title` once it appears; runs in
// the background while the test waits inside the box.
void AnswerBoxLater(const std::string& title) {
  Sh("(for i in $(seq 200); do"
     "   id=$(xdotool search --onlyvisible --name '^" + title + "$' | head -n 1);"
     "   [ -n \"$id\" ] && break; sleep 0.05;"
     " done;"
     " sleep 0.1; eval $(xdotool getwindowgeometry --shell $id);"
     " xdotool mousemove $((X + WIDTH - 54)) $((Y + HEIGHT - 27)) click 1"
     ") >/dev/null 2>&1 &");
}

TEST_F(FltkToolkitTest, MessageBoxWaitsForOkWhileTicksGoOn) {
  struct Case {
    const char* text;
    int style;
    const char* title;
    const char* shown_title;
  } cases[] = {
      {"Impossibile trovare il file di configurazione", kMsgExclamation, "ATTENZIONE",
       "ATTENZIONE"},
      {"no agg", kMsgOkOnly, "", "qdLuLir"},
      {"Impossibile aggiornare;\r verificare", kMsgExclamation, "Live Update VUVidedi",
       "Live Update VUVidedi"},
  };
  toolkit_->Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    toolkit_->SetTimerInterval(10);
    const int ticks = events_.ticks;
    AnswerBoxLater(c.shown_title);
    ::testing::internal::CaptureStderr();
    toolkit_->MsgBox(c.text, c.style, c.title);
    // Shown in the window only: standard error is for headless runs.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(events_.ticks, ticks) << "no ticks while the box was open";
    toolkit_->SetTimerInterval(0);
  }
}

}  // namespace
}  // namespace qd::testing
