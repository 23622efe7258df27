#include "support/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "support_lib/fakes.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::FakeClock;
using testing::ReadFile;
using testing::TempDir;

TEST(FormatLogLine, TimeFractionAndMessage) {
  struct Case {
    int hour, minute, second;
    float seconds;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {14, 3, 7, 50587.25f, "Verifica ambiente", "14:03:07:250 Verifica ambiente"},
      {0, 0, 0, 0.0f, "", "00:00:00:000 "},
      // Ties round away from zero, as the "#0.000" format does.
      {0, 0, 1, 1.0625f, "x", "00:00:01:063 x"},
      // Late in the day the float steps in 1/128 s.
      {23, 59, 59, 86399.99f, "x", "23:59:59:992 x"},
      {9, 5, 3, 32703.999f, "a\rb", "09:05:03:998 a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    LocalTime time;
    time.hour = c.hour;
    time.minute = c.minute;
    time.second = c.second;
    EXPECT_EQ(FormatLogLine(time, c.seconds, c.message), c.expected);
  }
}

class RunLogTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  RunLogTest()
      : DriveSandbox("C=") {}

  FakeClock clock_;
  Settings settings_;
};

TEST_F(RunLogTest, AppendsLinesWithCrLfToTheDatedFile) {
  settings_.PathLog = "C:\\";
  settings_.FileLog = "QdLuLir_20261207.LOG";
  RunLog first(files_, clock_, settings_);
  first.ScriviLog("uno");
  // A second run of the same day appends to the same file.
  RunLog second(files_, clock_, settings_);
  second.ScriviLog("due\rtre");
  second.ScriviLog("");
  // A line break inside a message stays inside its line, escaped.
  EXPECT_EQ(ReadFile(dir_.Sub("QdLuLir_20261207.LOG")),
            "10:05:09:250 uno\r\n10:05:09:250 due<0D>tre\r\n10:05:09:250 \r\n");
}

TEST(EscapeControls, OneEventOneLineNoTerminalEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Copia: C:\\dati\\STRUTOX.DAT", "Copia: C:\\dati\\STRUTOX.DAT"},
      {"sarà € \xF0\x9F\x98\x80", "sarà € \xF0\x9F\x98\x80"},  // printable UTF-8 unchanged
      {"x\r\n23:59:59:000 Copia: falso", "x<0D><0A>23:59:59:000 Copia: falso"},
      {"\x1b[2J\ttab\x7f", "<1B>[2J<09>tab<7F>"},
      {std::string("nul\0fine", 8), "nul<00>fine"},
      {"c1 \xC2\x9B" "31m \xC2\xA0nbsp", "c1 <U+009B>31m \xC2\xA0nbsp"},
      // Line and paragraph separators, and the C1 next line, break lines in
      // viewers.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC2\x85" "d", "a<U+2028>b<U+2029>c<U+0085>d"},
      {"\xE2\x80\xAF\xE2\x80\xA7", "\xE2\x80\xAF\xE2\x80\xA7"},  // their neighbours stay
      // Bytes of no well-formed character: each one as its value, and
      // whatever follows them read afresh.
      {"\xFF\xFE" "nome.exe", "<FF><FE>nome.exe"},
      {"\xC2", "<C2>"},                         // cut at the end
      {"\xE2\x80" "a", "<E2><80>a"},           // cut before a letter
      {"\xC0\xAF \xE0\x80\xAF", "<C0><AF> <E0><80><AF>"},  // overlong
      {"\xED\xA0\x80", "<ED><A0><80>"},       // a surrogate
      {"\xF4\x90\x80\x80", "<F4><90><80><80>"},  // past U+10FFFF
      {"\x80" "\xC3\xA8", "<80>\xC3\xA8"},  // a stray continuation byte
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(EscapeControls(message), expected);
  }
}

TEST_F(RunLogTest, FileNameRules) {
  struct Case {
    const char* path_log;
    const char* file_log;
    const char* written;
  };
  const Case cases[] = {
      {"C:\\", "", "QdLuLir.LOG"},
      // A folder without its "\" is joined to the name directly.
      {"C:\\logs", "QdLuLir_20261207.LOG", "logsQdLuLir_20261207.LOG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    settings_.PathLog = c.path_log;
    settings_.FileLog = c.file_log;
    RunLog log(files_, clock_, settings_);
    log.ScriviLog("riga");
    EXPECT_EQ(ReadFile(dir_.Sub(c.written)), "10:05:09:250 riga\r\n");
  }
}

// Outside the writer's profile the file is the workstation's and the
// user's own; inside it (and without a profile to compare) the name is the
// one a single workstation always had.
TEST(LogFileName, OwnFileOfWorkstationAndUserOutsideTheProfile) {
  struct Case {
    const char* what;
    const char* path_log;
    const char* file_log;
    LogWriter writer;
    const char* expected;
  };
  const LogWriter mario{"C:\\Users\\mario", "PC-03", "mario"};
  const Case cases[] = {
      {"default folder", "C:\\Users\\mario\\QdLOG\\", "QdLuLir_20261214.LOG", mario,
       "QdLuLir_20261214.LOG"},
      {"profile in other capitals and slashes", "c:/users/MARIO/QdLOG/", "QdLuLir_20261214.LOG",
       mario, "QdLuLir_20261214.LOG"},
      {"the profile itself", "C:\\Users\\mario\\", "QdLuLir_20261214.LOG", mario,
       "QdLuLir_20261214.LOG"},
      {"a share", "\\\\server\\log\\", "QdLuLir_20261214.LOG", mario,
       "QdLuLir_20261214_PC-03_mario.LOG"},
      {"another folder of the same disk", "C:\\log\\", "QdLuLir_20261214.LOG", mario,
       "QdLuLir_20261214_PC-03_mario.LOG"},
      {"a profile whose name begins with this one's", "C:\\Users\\mario2\\QdLOG\\",
       "QdLuLir_20261214.LOG", mario, "QdLuLir_20261214_PC-03_mario.LOG"},
      // Without its "\\" the folder's last part begins the name: the file
      // lies beside the profile, not in it.
      {"the profile without its backslash", "C:\\Users\\mario", "QdLuLir_20261214.LOG", mario,
       "QdLuLir_20261214_PC-03_mario.LOG"},
      {"out of the profile through ..", "C:\\Users\\mario\\..\\comune\\", "QdLuLir_20261214.LOG",
       mario, "QdLuLir_20261214_PC-03_mario.LOG"},
      {"into the profile through ..", "C:\\Users\\x\\..\\mario\\QdLOG\\", "QdLuLir_20261214.LOG",
       mario, "QdLuLir_20261214.LOG"},
      {"no FileLog", "\\\\server\\log\\", "", mario, "QdLuLir_PC-03_mario.LOG"},
      {"names a file cannot hold", "\\\\server\\log\\", "QdLuLir_20261214.LOG",
       {"C:\\Users\\a", "PC\\03:x", "dom/utente uno*"},
       "QdLuLir_20261214_PC_03_x_dom_utente_uno_.LOG"},
      {"no computer or user known", "\\\\server\\log\\", "QdLuLir_20261214.LOG",
       {"C:\\Users\\a", "", ""}, "QdLuLir_20261214____.LOG"},
      {"no profile known", "\\\\server\\log\\", "QdLuLir_20261214.LOG", {"", "PC-03", "mario"},
       "QdLuLir_20261214.LOG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.PathLog = c.path_log;
    settings.FileLog = c.file_log;
    EXPECT_EQ(LogFileName(settings, c.writer), c.expected);
  }
}

TEST_F(RunLogTest, TwoWorkstationsSharingAFolderWriteAFileEach) {
  settings_.PathLog = "C:\\comune\\";
  settings_.FileLog = "QdLuLir_20261214.LOG";
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Sub("comune")));
  RunLog anna(files_, clock_, settings_, {}, nullptr, {"C:\\Users\\anna", "PC-01", "anna"});
  RunLog bruno(files_, clock_, settings_, {}, nullptr, {"C:\\Users\\bruno", "PC-02", "bruno"});
  anna.ScriviLog("uno");
  bruno.ScriviLog("due");
  anna.ScriviLog("tre");
  EXPECT_EQ(ReadFile(dir_.Sub("comune/QdLuLir_20261214_PC-01_anna.LOG")),
            "10:05:09:250 uno\r\n10:05:09:250 tre\r\n");
  EXPECT_EQ(ReadFile(dir_.Sub("comune/QdLuLir_20261214_PC-02_bruno.LOG")),
            "10:05:09:250 due\r\n");
  EXPECT_EQ(anna.LogFilePath(), "C:\\comune\\QdLuLir_20261214_PC-01_anna.LOG");
}

TEST_F(RunLogTest, LinesAreWrittenInTheSingleByteCodePage) {
  settings_.PathLog = "C:\\";
  settings_.FileLog = "x.LOG";
  // A stand-in for the system's conversion: "à" (UTF-8 C3 A0) to byte E0.
  class Latin final : public CodePage {
   public:
    std::string ToSingleByte(const std::string& text) override {
      std::string out;
      for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xC3 && i + 1 < text.size()) {
          out += static_cast<char>(static_cast<unsigned char>(text[++i]) + 0x40);
        } else {
          out += text[i];
        }
      }
      return out;
    }
    std::string FromSingleByte(const std::string& bytes) override { return bytes; }
  } latin;
  RunLog log(files_, clock_, settings_, {}, &latin);
  log.ScriviLog("sarà");
  EXPECT_EQ(ReadFile(dir_.Sub("x.LOG")), "10:05:09:250 sar\xE0\r\n");
}

TEST_F(RunLogTest, UnwritableLogIsReportedOnceAndTheRunGoesOn) {
  settings_.PathLog = "C:\\missing\\";
  settings_.FileLog = "QdLuLir_20261207.LOG";
  std::vector<std::string> reports;
  RunLog log(files_, clock_, settings_,
             [&](const std::string& message) { reports.push_back(message); });
  EXPECT_NO_THROW(log.ScriviLog("uno"));
  EXPECT_NO_THROW(log.ScriviLog("due"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("C:\\missing\\QdLuLir_20261207.LOG"), std::string::npos) << reports[0];
  EXPECT_TRUE(log.Failed());
  EXPECT_FALSE(testing::NativeExists(dir_.Sub("missing")));
}

}  // namespace
}  // namespace qd
