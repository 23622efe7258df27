/*
 * Tests the text side of the headless toolkit: ProgressLine and ByteCount formatting, how
 * HeadlessToolkit writes status lines and progress to its two streams with and without a terminal,
 * how one SIGTERM becomes one C_eci_Click, and where ProgressBarPart places the filled part or the
 * moving block. Temporary files stand in for the streams, and Content reads them back.
 */
#include "platform/headless/headless_toolkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/progress_bar.h"

namespace qd {
namespace {

// What a stream written by the toolkit holds.
std::string Content(std::FILE* stream) {
  // Flushes the toolkit's buffered writes and rewinds, so the whole file is read from its start.
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

class Recorder final : public WindowEvents {
 public:
  int clicks = 0;
  void Timer1_Timer() override {}
  // Counts C_eci_Click calls, the event the signal test expects once.
  void C_eci_Click() override { ++clicks; }
  void Form_Unload() override {}
};

TEST(ProgressLineTest, BytesTotalRateAndTimeLeft) {
  struct Case {
    uint64_t done, total;
    double rate;
    const char* line;
  } cases[] = {
      {0, 0, 0, "Scarico  0 B"},
      {999, 0, 0, "Scarico  999 B"},
      {12'345'678, 30'000'000, 0, "Scarico  12,3 MB di 30,0 MB"},
      {12'345'678, 30'000'000, 2'000'000, "Scarico  12,3 MB di 30,0 MB  2,0 MB/s  mancano 0:09"},
      {1'500, 0, 1'500, "Scarico  1,5 kB  1,5 kB/s"},
      {0, 7'200'000'000, 1'000'000, "Scarico  0 B di 7,2 GB  1,0 MB/s  mancano 2:00:00"},
      {30'000'000, 30'000'000, 2'000'000, "Scarico  30,0 MB di 30,0 MB  2,0 MB/s"},
  };
  // Time left is (total − done) / rate: 17,654,322 / 2,000,000 is about 8.8 s, shown as 0:09, and
  // 7,200,000,000 / 1,000,000 is 7200 s, shown as 2:00:00; no total drops the " di " part, no rate
  // drops the rate, and a finished transfer shows no time left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressLine("Scarico", c.done, c.total, c.rate), c.line);
  }
  // 999,950 bytes is 999.95 kB, which rounds to 1000,0, so the next unit up is used.
  EXPECT_EQ(ByteCount(999'950), "1,0 MB");  // never "1000,0 kB"
}

TEST(HeadlessToolkitTest, ProgressLineIsRewrittenInPlaceOnlyOnATerminal) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
      // The third argument tells the toolkit whether err is a terminal.
      HeadlessToolkit toolkit(out, err, terminal);
      toolkit.ShowProgress("Scarico", 1'000'000, 30'000'000);
      toolkit.SetText(Control::kLStato, "Verifica aggiornamenti in corso.");
      toolkit.ShowProgress("Scarico", 30'000'000, 30'000'000);  // the end is always drawn
      toolkit.HideProgress();
      toolkit.HideProgress();
    }
    // The status text goes to out as a full line in both modes.
    EXPECT_EQ(Content(out), "Verifica aggiornamenti in corso.\n");
    const std::string blank(std::string("Scarico  1,0 MB di 30,0 MB").size(), ' ');
    // Without a terminal nothing at all reaches err, and the second HideProgress adds nothing in
    // either mode.
    EXPECT_EQ(Content(err), terminal ? "\rScarico  1,0 MB di 30,0 MB"
                                       // wiped for the status line, then put back
                                       "\r" + blank + "\r" + "Scarico  1,0 MB di 30,0 MB" +
                                       "\rScarico  30,0 MB di 30,0 MB\n"
                                     : "");
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(HeadlessToolkitTest, ExitSignalIsTheExitButtonOnce) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Recorder events;
  {
    HeadlessToolkit toolkit(out, err, false);
    toolkit.LoadWindow(events);
    // The handler only notes the signal; the click is delivered by DoEvents, and two calls still
    // give a single click.
    std::raise(SIGTERM);
    EXPECT_EQ(events.clicks, 0);  // delivered by the event loop only
    toolkit.DoEvents();
    toolkit.DoEvents();
    EXPECT_EQ(events.clicks, 1);
    // The next one would end the process: the tool's handler is gone.
    void (*handler)(int) = std::signal(SIGTERM, SIG_DFL);
    EXPECT_EQ(handler, SIG_DFL);
  }
  std::fclose(out);
  std::fclose(err);
}

TEST(ProgressBarTest, FilledPartAndMovingBlock) {
  // Parts are thousandths of the bar: 25 of 100 gives 250, and 150 of 100 is capped at 1000.
  EXPECT_EQ(ProgressBarPart(0, 100, 0), (BarPart{0, 0}));
  EXPECT_EQ(ProgressBarPart(25, 100, 3), (BarPart{0, 250}));
  EXPECT_EQ(ProgressBarPart(150, 100, 0), (BarPart{0, 1000}));
  // Unknown size: a fifth of the bar sweeping across in 1.5 s and back.
  EXPECT_EQ(ProgressBarPart(5, 0, 0), (BarPart{0, 200}));
  EXPECT_EQ(ProgressBarPart(5, 0, 1.5), (BarPart{800, 1000}));
  EXPECT_EQ(ProgressBarPart(5, 0, 3.0), (BarPart{0, 200}));
  const BarPart middle = ProgressBarPart(5, 0, 0.75);
  EXPECT_EQ(middle.to - middle.from, 200);
  // 0.75 s is half of the 1.5 s sweep, so the block starts at 400, half of the 800 it can travel.
  EXPECT_EQ(middle.from, 400);
}

}  // namespace
}  // namespace qd
