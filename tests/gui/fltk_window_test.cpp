// The built program with its real FLTK window on a private X server: the
// window's size and colours from a screenshot, the exit button, the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gui/x_session.h"
#include "support_lib/http_server.h"
#include "support_lib/temp_dir.h"

namespace qd::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = QDLULIR_BIN_DIR "/qdlulir";
constexpr Rgb kBackground{64, 64, 64};
constexpr Rgb kLabelText{224, 224, 224};

struct Box {
  const char* name;
  int x, y, w, h;
  bool Holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr Box kLabel2{"Label2", 20, 4, 189, 41};
constexpr Box kLabel3{"Label3", 20, 48, 121, 29};
constexpr Box kStato{"L_stato", 68, 112, 369, 93};
constexpr Box kEci{"C_eci", 320, 252, 109, 29};
constexpr Box kControls[] = {kLabel2, kLabel3, kStato, kEci};

// A drive C: on a temporary folder with the profile (and cont.ini in it) and
// an installation of the application, and an update address on loopback that
// refuses at once: the run ends quickly and without a message box.
class Sandbox {
 public:
  Sandbox() {
    WriteFile(tmp_.Sub("c/profile/cont.ini"),
              "[LIROX]\r\nPATHDB=C:\\VUVidedi\\DB\r\nDB=archivio\r\nTIPODB=1\r\n");
    WriteFile(tmp_.Sub("c/VUVidedi/VUVIdedi.exe"), "MZ");
  }

  std::map<std::string, std::string> Environment(
      const std::string& display,
      const std::string& url = "http://127.0.0.1:1/trvcont/VUVidedi.zip") const {
    return {{"DISPLAY", display},
            {"USERPROFILE", "C:\\profile"},
            {"QDLULIR_DRIVES", "C=" + tmp_.Sub("c")},
            {"QDLULIR_UPDATE_URL", url}};
  }
  // Files left in the run folders under the profile.
  std::vector<std::string> RunFolderContent() const {
    std::vector<std::string> found;
    const fs::path base = tmp_.Sub("c/profile/QDtemp");
    if (!fs::is_directory(base)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(base))
      found.push_back(entry.path().string());
    return found;
  }
  std::string Out() const { return tmp_.Sub("out.txt"); }
  std::string Err() const { return tmp_.Sub("err.txt"); }
  std::string Shot() const { return tmp_.Sub("window.png"); }

  // The messages of the run log, in order, without their time stamps.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    const fs::path folder = tmp_.Sub("c/profile/QdLOG");
    if (!fs::is_directory(folder)) return messages;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("QdLuLir_", 0) != 0) continue;
      const std::string text = ReadFile(entry.path().string());
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t space = line.find(' ');
        messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
        start = end + 2;
      }
    }
    return messages;
  }

 private:
  TempDir tmp_;
};

// The bounding box of the pixels added.
struct Extent {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  void Add(int x, int y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
  int Width() const { return right < 0 ? 0 : right - left + 1; }
  int Height() const { return bottom < 0 ? 0 : bottom - top + 1; }
};

std::string Describe(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Asserts the three closing lines, once each and in this order.
void ExpectClosingLines(const std::vector<std::string>& log) {
  const std::vector<std::string> expected = {
      "Premuto esci: False", "uscita qdlulir",
      "Stop applicazione ....- file ini: C:\\profile\\cont.ini"};
  size_t from = 0;
  for (const std::string& line : expected) {
    size_t found = log.size();
    int copies = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] != line) continue;
      ++copies;
      if (i >= from && found == log.size()) found = i;
    }
    EXPECT_EQ(copies, 1) << "\"" << line << "\" in the log";
    ASSERT_LT(found, log.size()) << "\"" << line << "\" missing or out of order";
    from = found + 1;
  }
}

// Why no window came: whether the program still runs or how it ended, what
// it wrote to standard error, and its log (a run that found no display ends
// headless, with its status lines on standard output).
std::string NoWindow(Child& program, const Sandbox& sandbox) {
  std::string text = "no window; the program ";
  text += program.WaitExit(0) ? "ended with status " + std::to_string(program.Status())
                              : std::string("still runs");
  text += "; standard error: " + ReadFile(sandbox.Err()) + "; log:";
  for (const std::string& line : sandbox.LogMessages()) text += "\n  " + line;
  return text;
}

// Clicks OK (bottom right corner) on each message box the run shows, until
// none has shown for a second.
void AnswerBoxesUntilQuiet(Child& program) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up && !program.WaitExit(0)) {
    for (const XWindow& box : FindWindows("qdlulir")) {
      if (box.name == "Form1") continue;
      ClickAt(box.x + box.width - 54, box.y + box.height - 27);
      quiet_since = Clock::now();
    }
    if (Clock::now() - quiet_since > std::chrono::seconds(1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The program under test opens its display once, on a busy machine perhaps
// seconds after it was started, while the tools looking for its window keep
// connecting and leaving: every new client must get in.
TEST(XSessionTest, NewClientsGetInWhileTheToolsComeAndGo) {
  std::string why;
  const std::optional<std::string> display = SharedDisplay(&why);
  if (!display) GTEST_SKIP() << "no X server for the window test: " << why;
  std::atomic<bool> done{false};
  std::thread tools([&done] {
    while (!done) FindWindows("qdlulir");
  });
  const Command clients =
      Sh("for i in $(seq 200); do xdpyinfo >/dev/null || echo refused; done");
  done = true;
  tools.join();
  EXPECT_EQ(std::count(clients.out.begin(), clients.out.end(), '\n'), 0)
      << "connections refused, of 200";
}

TEST(FltkWindowTest, ShowsTheWindowAndClosesWithTheExitButton) {
  std::string why;
  const std::optional<std::string> display = SharedDisplay(&why);
  if (!display) GTEST_SKIP() << "no X server for the window test: " << why;
  ASSERT_TRUE(fs::exists(kProgram)) << kProgram;

  Sandbox sandbox;
  Child program({kProgram}, sandbox.Environment(*display), sandbox.Out(), sandbox.Err());
  ASSERT_TRUE(program.Started());
  const std::optional<XWindow> window = WaitForWindow("qdlulir", "Form1", 20);
  ASSERT_TRUE(window.has_value()) << NoWindow(program, sandbox);
  EXPECT_EQ(window->width, 449);
  EXPECT_EQ(window->height, 296);
  AnswerBoxesUntilQuiet(program);

  const char* keep = std::getenv("QDLULIR_GUI_SHOT");
  const std::optional<Screenshot> shot = TakeScreenshot(keep != nullptr ? keep : sandbox.Shot());
  ASSERT_TRUE(shot.has_value());
  ASSERT_LE(window->x + window->width, shot->width);
  ASSERT_LE(window->y + window->height, shot->height);

  // Outside the controls there is only background; the labels' text is
  // drawn straight onto it in light grey, and the button has a face.
  std::map<std::string, int> text_pixels, other_pixels;
  std::map<std::string, Extent> ink;
  int stray = 0;
  std::string first_stray;
  for (int y = 0; y < window->height; ++y) {
    for (int x = 0; x < window->width; ++x) {
      const Rgb c = shot->At(window->x + x, window->y + y);
      const Box* owner = nullptr;
      for (const Box& box : kControls)
        if (box.Holds(x, y)) owner = &box;
      if (owner == nullptr) {
        if (!(c == kBackground) && stray++ == 0)
          first_stray = Describe(c) + " at " + std::to_string(x) + "," + std::to_string(y);
        continue;
      }
      if (c == kLabelText) ++text_pixels[owner->name];
      if (!(c == kBackground)) {
        ++other_pixels[owner->name];
        ink[owner->name].Add(x, y);
      }
    }
  }
  EXPECT_EQ(stray, 0) << "pixels off the background outside the controls, first " << first_stray;
  EXPECT_GT(text_pixels["Label2"], 50);
  EXPECT_GT(text_pixels["Label3"], 20);
  EXPECT_GT(other_pixels["C_eci"], kEci.w * kEci.h / 2);
  // The size of the labels' text shows the font and its size in pixels:
  // "VuvIdedi" in Arial (or a sans with its metrics) of 37 px is 144 px wide
  // and 27 px from the top of the d to the baseline; "Live Update" at 21 px
  // is 113 px wide and 19 px from the top of the L to the foot of the p.
  // The text starts at the label's left edge (the first letters have at
  // most a pixel of side bearing).
  const struct {
    const char* label;
    int left, width, height;
  } sizes[] = {{"Label2", kLabel2.x, 144, 27}, {"Label3", kLabel3.x, 113, 19}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.label);
    EXPECT_GE(ink[size.label].left, size.left);
    EXPECT_LE(ink[size.label].left, size.left + 1);
    EXPECT_NEAR(ink[size.label].Width(), size.width, size.width / 25);
    EXPECT_NEAR(ink[size.label].Height(), size.height, 2);
  }

  for (int attempt = 0; attempt < 10 && !program.WaitExit(0); ++attempt) {
    AnswerBoxesUntilQuiet(program);
    ClickAt(window->x + kEci.x + kEci.w / 2, window->y + kEci.y + kEci.h / 2);
    program.WaitExit(2);
  }
  ASSERT_TRUE(program.WaitExit(0)) << "still running after the exit button";
  EXPECT_GE(program.Status(), 0) << "ended by a signal";
  ExpectClosingLines(sandbox.LogMessages());
}

// A package that arrives slowly: the window keeps animating its status line
// and shows the bar growing; "Uscita" stops the download and closes it.
TEST(FltkWindowTest, StaysAliveDuringASlowDownloadAndTheExitButtonStopsIt) {
  std::string why;
  const std::optional<std::string> display = SharedDisplay(&why);
  if (!display) GTEST_SKIP() << "no X server for the window test: " << why;
  ASSERT_TRUE(fs::exists(kProgram)) << kProgram;

  TempDir served;
  WriteFile(served.Sub("VUVidedi.zip"), std::string(30 << 20, 'P'));
  LoopbackHttpServer server(served.Path());
  Sandbox sandbox;
  Child program({kProgram},
                sandbox.Environment(*display, server.Url("/rate/VUVidedi.zip?kbps=2000")),
                sandbox.Out(), sandbox.Err());
  ASSERT_TRUE(program.Started());
  const std::optional<XWindow> window = WaitForWindow("qdlulir", "Form1", 20);
  ASSERT_TRUE(window.has_value()) << NoWindow(program, sandbox);
  auto downloading = [&] {
    for (const std::string& line : sandbox.LogMessages())
      if (line.rfind("Scarica a: ", 0) == 0) return true;
    return false;
  };
  for (int i = 0; i < 200 && !downloading(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(downloading()) << "the download never started";
  // Some of the body has arrived and been drawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Three screenshots a second apart: the status line differs each time,
  // the bar's filled part grows.
  constexpr Box kBar{"progress", 4, 289, 441, 4};
  std::vector<std::vector<Rgb>> status_lines;
  std::vector<int> filled;
  for (int shot = 0; shot < 3; ++shot) {
    if (shot > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::optional<Screenshot> screen = TakeScreenshot();
    ASSERT_TRUE(screen.has_value());
    std::vector<Rgb> pixels;
    for (int y = kStato.y; y < kStato.y + kStato.h; ++y)
      for (int x = kStato.x; x < kStato.x + kStato.w; ++x)
        pixels.push_back(screen->At(window->x + x, window->y + y));
    status_lines.push_back(pixels);
    int count = 0;
    for (int x = kBar.x; x < kBar.x + kBar.w; ++x)
      if (screen->At(window->x + x, window->y + kBar.y + 1) == kLabelText) ++count;
    filled.push_back(count);
  }
  EXPECT_TRUE(status_lines[0] != status_lines[1]) << "the status line stood still";
  EXPECT_TRUE(status_lines[1] != status_lines[2]) << "the status line stood still";
  EXPECT_GT(filled[0], 0) << "no progress bar";
  EXPECT_GT(filled[1], filled[0]);
  EXPECT_GT(filled[2], filled[1]);
  EXPECT_LT(filled[2], kBar.w) << "the download was over too early to be stopped";

  const auto clicked = std::chrono::steady_clock::now();
  ClickAt(window->x + kEci.x + kEci.w / 2, window->y + kEci.y + kEci.h / 2);
  ASSERT_TRUE(program.WaitExit(10)) << "still running after the exit button";
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(2));
  EXPECT_EQ(program.Status(), 7);  // stopped
  const std::vector<std::string> log = sandbox.LogMessages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"Premuto esci: False", "Scarico interrotto: premuto esci",
                                      "uscita qdlulir",
                                      "Stop applicazione ....- file ini: C:\\profile\\cont.ini"}));
  EXPECT_TRUE(sandbox.RunFolderContent().empty());
}

// Without a display the program runs headless rather than dying in the
// toolkit, and closes itself with the same lines.
TEST(FltkWindowTest, RunsHeadlessWhenNoDisplayAnswers) {
  ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
  for (const char* display : {"", ":65000"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    Sandbox sandbox;
    Child program({kProgram}, sandbox.Environment(display), sandbox.Out(), sandbox.Err());
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitExit(60)) << "did not end by itself";
    // The address refuses at once: not available.
    EXPECT_EQ(program.Status(), 5) << ReadFile(sandbox.Err());
    ExpectClosingLines(sandbox.LogMessages());
  }
}

}  // namespace
}  // namespace qd::testing
