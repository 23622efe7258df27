/*
 * Tests Form1 against fakes: a drive sandbox where C: is a temporary folder, a fake toolkit that
 * records message boxes, status text, timer interval, pointer and load state, a fake process and
 * clock, and ScriptedStages whose check, download and install results come from lambdas set per
 * case. Window assembles the settings, log, run state and form, and points the scripted stages at
 * run.installations. Each test writes a configuration file, builds a window, calls StartUp or
 * Form_Load, and then inspects the toolkit, the log file, the stage calls and GetOutcome. Looping
 * tests reset the toolkit and remove the log folder on each pass, so every case sees only its own
 * boxes and log lines.
 */
#include "app/form1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "platform/posix/posix_profile.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"
#include "support_lib/drive_sandbox.h"

namespace qd {
namespace {

using testing::FakeClock;
using testing::FakeProcess;
using testing::FakeToolkit;
using testing::NativeExists;
using testing::ProcessEnded;
using testing::ReadFile;
using testing::WriteFile;

// Log lines without their time stamps.
std::vector<std::string> LogMessages(const std::string& content) {
  // Splits on CRLF and drops the first 13 characters of each line. A line shorter than 13 is kept
  // whole, and a line of exactly 13 becomes empty. A final CRLF adds no empty last line, because
  // start then lands on content.size().
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    lines.push_back(line.size() >= 13 ? line.substr(13) : line);
    start = end + 2;
  }
  return lines;
}

// Stage doubles with scripted results; a stage may throw instead.
class ScriptedStages final : public Stages {
 public:
  // The defaults describe a run that finds an installation, obtains a download with no folders,
  // and gets a default installation result.
  std::function<bool()> check = [] { return true; };
  std::function<DownloadResult()> download = [] { return DownloadResult::Obtained({}); };
  std::function<InstallationResult()> install = [] { return InstallationResult{}; };
  std::vector<std::string> calls;
  // The window's record of what the check found.
  Installations* found = nullptr;
  // The name is recorded before the scripted function runs, so a stage that throws still appears
  // in calls. The list becomes a single empty entry, and a successful check inserts "C:\app\"
  // before it.
  const Installations& VerificaAmbiente() override {
    calls.push_back("VerificaAmbiente");
    const bool any = check();
    found->CartelleProg.assign(1, std::string());
    if (any) found->CartelleProg.insert(found->CartelleProg.begin(), "C:\\app\\");
    return *found;
  }
  DownloadResult ScaricaAggiornamenti(const Installations&) override {
    calls.push_back("ScaricaAggiornamenti");
    return download();
  }
  InstallationResult FaAggiornamenti(const InstallationPlan&, FolderLease) override {
    calls.push_back("FaAggiornamenti");
    return install();
  }
  void RimuoviCartellaTemporanea() override { calls.push_back("RimuoviCartellaTemporanea"); }
};

// A window wired as main() wires it: settings, log and run state beside it,
// the stages given.
struct Window {
  // Members are initialized in declaration order, so settings and run exist before log and form
  // receive references to them. LoadWindow comes last, once the form is fully built. Stages that
  // are not ScriptedStages are passed on unchanged.
  Window(FakeToolkit& toolkit, Files& files, Process& process, Clock& clock, Profile& profile,
         Stages& stages)
      : log(files, clock, settings, LogFailureBox(toolkit)),
        form(toolkit, files, process, clock, profile, settings, log, run, stages) {
    if (auto* scripted = dynamic_cast<ScriptedStages*>(&stages))
      scripted->found = &run.installations;
    toolkit.LoadWindow(form);
  }
  Settings settings;
  RunState run;
  RunLog log;
  Form1 form;
};

// A sandbox: drive C: is a temporary folder, the profile is C:\Users\anna,
// the tool lives in C:\tool.
class Form1Test : public ::testing::Test, public testing::DriveSandbox {
 protected:
  // The base DriveSandbox is constructed before members, so files_ already exists when profile_
  // takes it. The fake process reports the profile and tool folders as C: paths inside the
  // sandbox.
  Form1Test() : profile_(files_) {
    testing::MakeDirs(dir_.Sub("Users/anna"));
    testing::MakeDirs(dir_.Sub("tool"));
    process_.user_profile = "C:\\Users\\anna";
    process_.executable_folder = "C:\\tool";
  }

  std::unique_ptr<Window> MakeWindow(Stages& stages) {
    return std::make_unique<Window>(toolkit_, files_, process_, clock_, profile_, stages);
  }
  std::unique_ptr<Window> MakeWindow() { return MakeWindow(stages_); }
  // A run of a case of a table: a configuration file, a new window on a
  // fresh toolkit, `stages` scripted by the case.
  std::unique_ptr<Window> NewRunWindow(Stages& stages) {
    // Writes a configuration holding only the section header, enough for StartUp to find a file.
    WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
    // A fresh toolkit, so boxes, status history and timer values from earlier cases do not count.
    toolkit_ = FakeToolkit();
    return MakeWindow(stages);
  }

  // Reads the day's log file under the profile's QdLOG folder.
  std::vector<std::string> Log() {
    return LogMessages(ReadFile(dir_.Sub("Users/anna/QdLOG/QdLuLir_20261207.LOG")));
  }

  PosixProfile profile_;
  FakeToolkit toolkit_;
  FakeProcess process_;
  FakeClock clock_;
  ScriptedStages stages_;
};

// Each case gets its own sandbox, files, profile and toolkit. process_, clock_ and stages_ are
// shared, and only the command line changes. Expected results: every quote character is dropped
// from the command line, a folder or a dot-named file there is passed over for the profile's file,
// a missing file falls back to cont.ini at the drive root (reported with a lowercase drive
// letter), and the profile's file is preferred over the root's.
TEST_F(Form1Test, ConfigurationFileSearch) {
  struct Case {
    const char* name;
    const char* command_line;
    std::vector<const char*> files;  // native, relative to drive C:
    const char* expected;            // FileIni
  };
  const Case cases[] = {
      {"command line, quotes removed", "\"C:\\cfg\\my \"\"cont.ini\"", {"cfg/my cont.ini", "Users/anna/cont.ini"},
       "C:\\cfg\\my cont.ini"},
      {"empty command line", "", {"Users/anna/cont.ini", "cont.ini"}, "C:\\Users\\anna\\cont.ini"},
      {"command line names a folder", "C:\\cfg", {"cfg/x", "Users/anna/cont.ini"},
       "C:\\Users\\anna\\cont.ini"},
      {"command line names a hidden file", "C:\\cfg\\.cont.ini", {"cfg/.cont.ini", "Users/anna/cont.ini"},
       "C:\\Users\\anna\\cont.ini"},
      {"command line names a missing file", "C:\\none.ini", {"cont.ini"}, "c:\\cont.ini"},
      {"only beside the program", "", {"tool/cont.ini"}, "C:\\tool\\cont.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox, so one case's files are never found by the next.
    testing::DriveSandbox sandbox;
    PosixFiles& files = sandbox.files_;
    PosixProfile profile(files);
    FakeToolkit toolkit;
    for (const char* file : c.files) WriteFile(sandbox.Native(file), "[LIROX]\r\n");
    // The profile folder always exists, so the log folder can be created even when no
    // configuration file is stored there.
    testing::MakeDirs(sandbox.Native("Users/anna"));
    process_.command_line = c.command_line;
    Window window(toolkit, files, process_, clock_, profile, stages_);
    ASSERT_TRUE(window.form.StartUp());
    EXPECT_EQ(window.settings.FileIni, c.expected);
    // Finding a file must not raise any warning box.
    EXPECT_TRUE(toolkit.boxes.empty());
    // The first log line names the file in use.
    std::vector<std::string> log =
        LogMessages(ReadFile(sandbox.Native("Users/anna/QdLOG/QdLuLir_20261207.LOG")));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], std::string("Start applicazione - file ini: ") + c.expected);
  }
}

// With no configuration file anywhere, the fake process signals the end of the process by throwing
// ProcessEnded out of Form_Load. FAIL is reached only if Form_Load returns.
TEST_F(Form1Test, NoConfigurationFileEndsTheProcessAfterTheWarning) {
  auto window = MakeWindow();
  try {
    window->form.Form_Load();
    FAIL() << "the process should have ended";
  } catch (const ProcessEnded&) {
  }
  ASSERT_EQ(toolkit_.boxes.size(), 1u);
  EXPECT_EQ(toolkit_.boxes[0].text, "Impossibile trovare il file di configurazione");
  EXPECT_EQ(toolkit_.boxes[0].title, "ATTENZIONE");
  EXPECT_EQ(toolkit_.boxes[0].style, kMsgExclamation);
  // The process ends before the window is shown and before any log folder is created.
  EXPECT_FALSE(toolkit_.shown);
  EXPECT_FALSE(NativeExists(dir_.Sub("Users/anna/QdLOG")));
}

// Repairs checked: DB gains ".MDB", PATHLOG is replaced by the profile's QdLOG folder, TIPODB is
// added after CONNECTION with its value, and PATHLOGPERS is appended to MAIN. The file is
// rewritten with the repaired keys in place.
TEST_F(Form1Test, SettingsAndKeyRepairs) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"),
            "[LIROX]\r\nPATHDB=C:\\dati\\\r\nDB=archivio\r\nCONNECTION=ACCESS2000\r\n"
            "[MAIN]\r\nPATHLOG=C:\\a mano\\\r\n");
  auto window = MakeWindow();
  ASSERT_TRUE(window->form.StartUp());
  const Settings& settings = window->settings;
  EXPECT_EQ(settings.PathDb, "C:\\dati\\");
  EXPECT_EQ(settings.NomeDb, "archivio.MDB");
  EXPECT_EQ(settings.TipoDb, "ACCESS2000");
  EXPECT_EQ(settings.PathLog, "C:\\Users\\anna\\QdLOG\\");
  EXPECT_EQ(settings.FileLog, "QdLuLir_20261207.LOG");
  EXPECT_EQ(ReadFile(dir_.Sub("Users/anna/cont.ini")),
            "[LIROX]\r\nPATHDB=C:\\dati\\\r\nDB=archivio\r\nCONNECTION=ACCESS2000\r\n"
            "TIPODB=ACCESS2000\r\n"
            "[MAIN]\r\nPATHLOG=C:\\Users\\anna\\QdLOG\\\r\n"
            "PATHLOGPERS=C:\\Users\\anna\\QdLOG\\\r\n");
  EXPECT_EQ(Log(), std::vector<std::string>{
                       "Start applicazione - file ini: C:\\Users\\anna\\cont.ini"});
}

// ".MDB" is added unless the name already ends in ".mdb" in any letter case. An empty name stays
// empty, and ".accdb" still gets the suffix.
TEST_F(Form1Test, DatabaseNameSuffix) {
  struct Case {
    const char* db;
    const char* expected;
  };
  const Case cases[] = {{"archivio", "archivio.MDB"},     {"archivio.mdb", "archivio.mdb"},
                        {"archivio.Mdb", "archivio.Mdb"}, {"archivio.accdb", "archivio.accdb.MDB"},
                        {"", ""},                         {"abc", "abc.MDB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    WriteFile(dir_.Sub("Users/anna/cont.ini"), std::string("[LIROX]\r\nDB=") + c.db + "\r\n");
    auto window = MakeWindow();
    ASSERT_TRUE(window->form.StartUp());
    EXPECT_EQ(window->settings.NomeDb, c.expected);
  }
}

// A PATHLOGPERS that is already present is kept exactly as written, without a trailing backslash,
// and becomes PathLog. An existing TIPODB is kept, so no empty TIPODB line is added.
TEST_F(Form1Test, PersonalLogFolderIsKeptAndUsedAsAPlainPrefix) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"),
            "[MAIN]\r\nPATHLOGPERS=C:\\miei log\r\n[LIROX]\r\nTIPODB=ACCESS\r\n");
  auto window = MakeWindow();
  ASSERT_TRUE(window->form.StartUp());
  EXPECT_EQ(window->settings.PathLog, "C:\\miei log");
  EXPECT_EQ(window->settings.TipoDb, "ACCESS");
  // The folder "C:\miei log" is created and the name joined to it directly.
  EXPECT_TRUE(NativeExists(dir_.Sub("miei log")));
  EXPECT_TRUE(NativeExists(dir_.Sub("miei logQdLuLir_20261207.LOG")));
  std::string ini = ReadFile(dir_.Sub("Users/anna/cont.ini"));
  EXPECT_NE(ini.find("PATHLOGPERS=C:\\miei log\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("TIPODB=\r\n"), std::string::npos) << ini;
}

// Neither CONNECTION nor TIPODB is given, so TipoDb is empty and an empty TIPODB key is written
// back.
TEST_F(Form1Test, EmptyTypeWritesAnEmptyTipoDb) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\nDB=x.mdb\r\n");
  auto window = MakeWindow();
  ASSERT_TRUE(window->form.StartUp());
  EXPECT_EQ(window->settings.TipoDb, "");
  EXPECT_NE(ReadFile(dir_.Sub("Users/anna/cont.ini")).find("TIPODB=\r\n"), std::string::npos);
}

TEST_F(Form1Test, ReadOnlyConfigurationAndUnwritableLogDoNotStopTheRun) {
  // The profile folder is missing: the log folder cannot be created. The
  // configuration file beside the program is read but never damaged.
  process_.user_profile = "C:\\nobody";
  WriteFile(dir_.Sub("tool/cont.ini"), "[LIROX]\r\nDB=dati\r\n");
  auto window = MakeWindow();
  ASSERT_TRUE(window->form.StartUp());
  EXPECT_EQ(window->settings.NomeDb, "dati.MDB");
  // Exactly one box reports the log file that cannot be written, naming its full path.
  ASSERT_EQ(toolkit_.boxes.size(), 1u);
  EXPECT_NE(toolkit_.boxes[0].text.find("C:\\nobody\\QdLOG\\QdLuLir_20261207.LOG"),
            std::string::npos)
      << toolkit_.boxes[0].text;
  // The exit button writes further log lines, and they must not bring up another box.
  window->form.C_eci_Click();  // more lines, no more reports
  EXPECT_EQ(toolkit_.boxes.size(), 1u);
}

// Each row scripts how far the stages get and what they return. It then checks the box, status,
// timer, pointer, animation steps, stage calls and outcome. A "no agg" box with an empty title is
// shown as OK-only, while titled boxes use the exclamation style.
TEST_F(Form1Test, OutcomeTable) {
  const std::string kNotAvailable =
      "Aggiornamento non disponibile;\rimpossibile accedere al sito oppure mancano i diritti "
      "di scrittura nelle cartelle temporanee";
  const std::string kCannotUpdate =
      "Impossibile aggiornare;\r verificare che il programma sia chiuso da tutte le postazioni "
      "che lo utilizzano\r quindi eseguire nuovamente l'aggiornamento ";
  using Download = DownloadResult;
  using Installed = InstallationResult;
  struct Case {
    const char* name;
    // With 0 the check returns false. With 2 the download result stops the run before the
    // installation.
    int stages;  // how far the stages go: 0 none, 1 the check, 2 the download, 3 all
    bool in_cartella;
    std::function<Download()> download;  // a result holds the folders: made for each run
    Installed installed;
    std::string box;        // "" none
    std::string box_title;
    std::string status;     // final L_stato
    int timer;              // final interval
    Outcome outcome;
  };
  // A factory rather than a value, because each run needs its own download result.
  const auto obtained = [] { return Download::Obtained({}); };
  const Case cases[] = {
      {"not found", 0, false, obtained, {}, "no agg", "", "Verifica installazione in corso", 1000,
       Outcome::kNotFound},
      {"updated beside the tool", 3, true, obtained, {}, "", "",
       "Aggiornamento eseguito correttamente.\rOra sarà eseguita la nuova versione del "
       "programma.",
       0, Outcome::kUpdated},
      {"updated from elsewhere", 3, false, obtained, {}, "", "",
       "Aggiornamento eseguito correttamente.", 0, Outcome::kUpdated},
      {"executable in use", 3, false, obtained, {Installed::Kind::kInUse, ""}, kCannotUpdate,
       "Live Update VUVidedi", "Aggiornamento non eseguito.", 0, Outcome::kNotUpdated},
      {"another run updating a folder", 3, false, obtained,
       {Installed::Kind::kFolderBusy, "D:\\app\\"},
       "Impossibile aggiornare;\r un altro aggiornamento è in corso nella cartella "
       "D:\\app\\\r eseguire nuovamente l'aggiornamento al suo termine",
       "Live Update VUVidedi", "Aggiornamento non eseguito.", 0, Outcome::kUpdateElsewhere},
      {"another run installed the package meanwhile", 3, true, obtained,
       {Installed::Kind::kInstalled, "", {{"C:\\app\\", false}, {"C:\\dati\\", false}}}, "", "",
       "Aggiornamento non necessario;\rla versione in uso è già aggiornata", 0,
       Outcome::kNotNeeded},
      {"some folders current, the database step run", 3, false, obtained,
       {Installed::Kind::kInstalled, "", {{"C:\\app\\", false}, {"C:\\dati\\", true}}}, "", "",
       "Aggiornamento eseguito correttamente.", 0, Outcome::kUpdated},
      {"the wait for a folder stopped", 3, false, obtained, {Installed::Kind::kInterrupted, ""}, "",
       "", "Aggiornamento interrotto.", 0, Outcome::kInterrupted},
      {"not available", 2, false, [] { return Download::NotAvailable(Download::Cause::kTransfer); },
       {}, "", "",
       kNotAvailable, 0, Outcome::kNotAvailable},
      {"not needed", 2, false,
       [] { return Download::NotNeeded(Download::Way::kSameAfterDownload, InstallationPlan{}); },
       {}, "", "",
       "Aggiornamento non necessario;\rla versione in uso è già aggiornata", 0,
       Outcome::kNotNeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStages stages;
    auto window = NewRunWindow(stages);
    RunState& state = window->run;
    // Resets the verification step and timer, then draws one frame so the status holds frame 0 of
    // the search text. InCartellaProg decides whether the success message adds the note about
    // running the new version.
    stages.check = [&] {
      state.animation.PassoVerifica = 0;
      toolkit_.SetTimerInterval(1000);
      // The animation as the user sees it during the search.
      window->form.Timer1_Timer();
      state.installations.InCartellaProg = c.in_cartella;
      return c.stages >= 1;
    };
    // The hourglass is set here so the test can check that the pointer is back to default once the
    // run ends.
    stages.download = [&] {
      toolkit_.SetMousePointer(kPointerHourglass);
      return c.download();
    };
    // By the time of the installation, the check and download animations must be stopped (-1) and
    // the install animation started at 0.
    stages.install = [&] {
      EXPECT_EQ(state.animation.PassoVerifica, -1);
      EXPECT_EQ(state.animation.PassoScarica, -1);
      EXPECT_EQ(state.animation.PassoAggiorna, 0);
      return c.installed;
    };
    window->form.Form_Load();

    EXPECT_TRUE(toolkit_.shown);
    ASSERT_FALSE(toolkit_.status_history.empty());
    // status_history[0] is the first status set, which must be empty.
    EXPECT_EQ(toolkit_.status_history[0], "");  // cleared before the window is shown
    if (c.box.empty()) {
      EXPECT_TRUE(toolkit_.boxes.empty());
    } else {
      ASSERT_EQ(toolkit_.boxes.size(), 1u);
      EXPECT_EQ(toolkit_.boxes[0].text, c.box);
      EXPECT_EQ(toolkit_.boxes[0].title, c.box_title);
      EXPECT_EQ(toolkit_.boxes[0].style, c.box_title.empty() ? kMsgOkOnly : kMsgExclamation);
      // The box comes while the last animation frame still shows.
      EXPECT_EQ(toolkit_.boxes[0].timer_when_shown, 1000);
    }
    EXPECT_EQ(toolkit_.status, c.status);
    // Only the not-found case leaves the timer at 1000. Every other outcome stops it.
    EXPECT_EQ(toolkit_.interval, c.timer);
    if (c.stages >= 1) {
      EXPECT_EQ(toolkit_.pointer, kPointerDefault);
      // Every stage that ran leaves all three animation steps at -1.
      EXPECT_EQ(state.animation.PassoVerifica, -1);
      EXPECT_EQ(state.animation.PassoScarica, -1);
      EXPECT_EQ(state.animation.PassoAggiorna, -1);
    }
    // The stages that ran, and the run folder removed after every outcome
    // but the failed check.
    std::vector<std::string> calls = {"VerificaAmbiente"};
    if (c.stages >= 2) calls.push_back("ScaricaAggiornamenti");
    // When no folder in the result carries true, the outcome is kNotNeeded even beside the tool. A
    // single true flag makes it kUpdated.
    if (c.stages >= 3) calls.push_back("FaAggiornamenti");
    if (c.stages >= 2) calls.push_back("RimuoviCartellaTemporanea");
    EXPECT_EQ(stages.calls, calls);
    EXPECT_EQ(window->form.GetOutcome(), c.outcome);
    // The log folder is removed so the next case writes a fresh log.
    testing::RemoveTree(dir_.Sub("Users/anna/QdLOG"));
  }
}

TEST_F(Form1Test, StageThatThrowsIsReportedAndTheRunFolderStillGoes) {
  // failing picks which stage throws a RunError: 1 the check, 2 the download, 3 the installation.
  // In every case the error must be caught inside Form_Load, reported in one box, and logged as
  // the second line.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
    toolkit_ = FakeToolkit();
    ScriptedStages stages;
    auto window = MakeWindow(stages);
    // Returns a lambda with the sample value's type that only throws, so the same helper can be
    // assigned to check (bool) or install (InstallationResult).
    auto fail = [](auto result) {
      return [] () -> decltype(result) { throw RunError(kErrPermission, "Accesso negato", "qdlulir"); };
    };
    if (failing == 1) stages.check = fail(true);
    // failing is captured by value, so the lambda does not depend on the loop variable after this
    // pass.
    stages.download = [&, failing] {
      if (failing == 2) throw RunError(kErrPathFileAccess, "Errore di accesso", "qdlulir");
      return DownloadResult::Obtained({});
    };
    if (failing == 3) stages.install = fail(InstallationResult{});
    ASSERT_NO_THROW(window->form.Form_Load());
    EXPECT_EQ(window->form.GetOutcome(), Outcome::kFailed);
    ASSERT_EQ(toolkit_.boxes.size(), 1u);
    EXPECT_NE(toolkit_.boxes[0].text.find("Errore"), std::string::npos);
    // The timer stops and the status starts with the error line, while the window stays loaded for
    // the user to read it.
    EXPECT_EQ(toolkit_.interval, 0);
    EXPECT_EQ(toolkit_.status.rfind("Aggiornamento interrotto da un errore.\r", 0), 0u);
    // The run folder goes whenever the download began.
    EXPECT_EQ(stages.calls.back() == "RimuoviCartellaTemporanea", failing >= 2);
    EXPECT_TRUE(toolkit_.loaded);  // the window stays open
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("Errore: Errore ", 0), 0u) << log[1];
    testing::RemoveTree(dir_.Sub("Users/anna/QdLOG"));
  }
}

// The ten search frames grow dots up to five and then shift them right behind spaces. Step 9 wraps
// to 0.
TEST_F(Form1Test, AnimationFrames) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
  auto window = MakeWindow();
  ASSERT_TRUE(window->form.StartUp());
  StageAnimation& state = window->run.animation;
  const char* kSuffix[] = {"", ".", "..", "...", "....", ".....", " ....", "  ...", "   ..",
                           "    ."};
  for (int16_t step = 0; step <= 9; ++step) {
    SCOPED_TRACE(step);
    state.PassoVerifica = step;
    window->form.Timer1_Timer();
    EXPECT_EQ(toolkit_.status, std::string("Verifica installazione in corso") + kSuffix[step]);
    // Each tick advances the step it drew, wrapping after 9.
    EXPECT_EQ(state.PassoVerifica, step < 9 ? step + 1 : 0);
  }

  // Stage picking: the first stage whose step is not -1.
  struct Case {
    int16_t verifica, scarica, aggiorna;
    const char* text;  // nullptr: unchanged
    int16_t after_verifica, after_scarica, after_aggiorna;
  };
  // A step past 9 restarts at 0, while a negative step other than -1 is just incremented. Neither
  // changes the text. When all steps are -1, nothing changes.
  const Case cases[] = {
      {0, 0, 0, "Verifica installazione in corso", 1, 0, 0},
      {-1, 0, 0, "Verifica aggiornamenti in corso", -1, 1, 0},
      {-1, 1, 0, "Verifica aggiornamenti in corso.", -1, 2, 0},
      {-1, -1, 3, "Aggiornamenti in corso...", -1, -1, 4},
      {-1, -1, -1, nullptr, -1, -1, -1},
      {12, 0, 0, nullptr, 0, 0, 0},   // out of range: text unchanged, step restarts
      {-5, 0, 0, nullptr, -4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.verifica, c.scarica, c.aggiorna}));
    toolkit_.status = "prima";
    state.PassoVerifica = c.verifica;
    state.PassoScarica = c.scarica;
    state.PassoAggiorna = c.aggiorna;
    int refreshes = toolkit_.refreshes;
    int yields = toolkit_.do_events_calls;
    window->form.Timer1_Timer();
    EXPECT_EQ(toolkit_.status, c.text ? c.text : "prima");
    EXPECT_EQ(state.PassoVerifica, c.after_verifica);
    EXPECT_EQ(state.PassoScarica, c.after_scarica);
    EXPECT_EQ(state.PassoAggiorna, c.after_aggiorna);
    // Every tick refreshes once and yields once, whichever stage is drawn or if none is.
    EXPECT_EQ(toolkit_.refreshes, refreshes + 1);
    EXPECT_EQ(toolkit_.do_events_calls, yields + 1);
  }
}

// For each value of InCartellaProg, pressing exit unloads the window and writes four lines: the
// start line, the press with True/False, the exit line and the stop line.
TEST_F(Form1Test, ExitButtonWritesTheExitAndStopLines) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside);
    WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
    toolkit_ = FakeToolkit();
    auto window = MakeWindow();
    ASSERT_TRUE(window->form.StartUp());
    window->run.installations.InCartellaProg = beside;
    window->form.C_eci_Click();
    EXPECT_TRUE(toolkit_.unloaded);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "Start applicazione - file ini: C:\\Users\\anna\\cont.ini",
                         std::string("Premuto esci: ") + (beside ? "True" : "False"),
                         "uscita qdlulir",
                         "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"}));
    testing::RemoveTree(dir_.Sub("Users/anna/QdLOG"));
  }
}

// An exit click during the check stops the run before the download. The temporary run folder is
// therefore never removed, no box appears, and the outcome is kClosedEarly.
TEST_F(Form1Test, ClosingTheWindowDuringTheSearchStartsNothingMore) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
  ScriptedStages stages;
  auto window = MakeWindow(stages);
  stages.check = [&] {
    // The exit button pressed while the search yields.
    window->form.C_eci_Click();
    return true;
  };
  window->form.Form_Load();
  EXPECT_EQ(stages.calls, std::vector<std::string>{"VerificaAmbiente"});
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(window->form.GetOutcome(), Outcome::kClosedEarly);
  EXPECT_EQ(Log().back(), "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini");
}

// The exit button pressed while a stage does its blocking work reaches the
// window through the stage's yields (here: the fake's DoEvents).
TEST_F(Form1Test, ExitButtonDuringTheDownloadStopsItAndClosesAfterTheCleanUp) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
  ScriptedStages stages;
  auto window = MakeWindow(stages);
  RunState& run = window->run;
  // Every DoEvents during the download delivers an exit click through the fake's event sink.
  toolkit_.on_do_events = [&] { toolkit_.events->C_eci_Click(); };
  stages.download = [&] {
    toolkit_.SetTimerInterval(1000);
    toolkit_.DoEvents();
    toolkit_.DoEvents();  // a second click changes nothing
    // The window stays until the download has cleaned up after itself.
    EXPECT_EQ(run.exit.Get(), ExitRequest::State::kPressed);
    EXPECT_TRUE(toolkit_.loaded);
    window->log.ScriviLog("Scarico interrotto: premuto esci");
    // An interrupted download still leads to RimuoviCartellaTemporanea before the window unloads.
    return DownloadResult::Interrupted();
  };
  window->form.Form_Load();
  EXPECT_EQ(stages.calls, (std::vector<std::string>{"VerificaAmbiente", "ScaricaAggiornamenti",
                                                     "RimuoviCartellaTemporanea"}));
  EXPECT_TRUE(toolkit_.unloaded);
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(toolkit_.interval, 0);
  EXPECT_EQ(toolkit_.status, "Aggiornamento interrotto.");
  EXPECT_EQ(window->form.GetOutcome(), Outcome::kInterrupted);
  EXPECT_EQ(ExitStatusOf(window->form.GetOutcome()), 7);
  // The download's own log line falls between the press and the exit lines.
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Start applicazione - file ini: C:\\Users\\anna\\cont.ini",
                       "Premuto esci: False", "Scarico interrotto: premuto esci",
                       "uscita qdlulir",
                       "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"}));
}

// A click during the installation is acknowledged with a note in the status, and the installation
// runs to its end. The window then unloads whether the installation succeeded or failed.
TEST_F(Form1Test, ExitButtonDuringTheInstallationWaitsForItsEnd) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
    toolkit_ = FakeToolkit();
    ScriptedStages stages;
    auto window = MakeWindow(stages);
    stages.install = [&] {
      toolkit_.SetTimerInterval(1000);
      // The click is delivered only by this one DoEvents. The hook is removed right after.
      toolkit_.on_do_events = [&] { toolkit_.events->C_eci_Click(); };
      toolkit_.DoEvents();
      toolkit_.on_do_events = nullptr;
      const std::string kNote = "\rLa finestra si chiuderà al termine dell'aggiornamento.";
      EXPECT_TRUE(toolkit_.loaded);
      // Pressed: the window closes at the end; the installation goes on.
      EXPECT_EQ(window->run.exit.Get(), ExitRequest::State::kPressed);
      // At the moment of the click, the status is only the note, which starts with a line break.
      // The next tick puts the stage text in front of it.
      EXPECT_EQ(toolkit_.status, kNote);  // acknowledged at once
      // The animation goes on with the acknowledgement under it.
      window->form.Timer1_Timer();
      EXPECT_EQ(toolkit_.status, "Aggiornamenti in corso" + kNote);
      window->form.Timer1_Timer();
      EXPECT_EQ(toolkit_.status, "Aggiornamenti in corso." + kNote);
      window->log.ScriviLog("Copia eseguibili in corso");
      return installed ? InstallationResult{}
                       : InstallationResult{InstallationResult::Kind::kInUse, ""};
    };
    window->form.Form_Load();
    EXPECT_TRUE(toolkit_.unloaded);
    EXPECT_EQ(window->form.GetOutcome(), installed ? Outcome::kUpdated : Outcome::kNotUpdated);
    // A failed installation still tells the user why before the window goes.
    EXPECT_EQ(toolkit_.boxes.size(), installed ? 0u : 1u);
    EXPECT_EQ(stages.calls.back(), "RimuoviCartellaTemporanea");
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 5u);
    // The last four log lines show the installation's own line written between the press and the
    // exit.
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{
                  "Premuto esci: False", "Copia eseguibili in corso", "uscita qdlulir",
                  "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"}));
    testing::RemoveTree(dir_.Sub("Users/anna/QdLOG"));
  }
}

// While the installation waits for a folder another run holds, the wait
// shows under the animated stage text, and the exit button ends it (nothing
// is written yet): no note that the window waits for the end.
TEST_F(Form1Test, ExitButtonWhileTheInstallationWaitsForAFolderEndsTheWait) {
  WriteFile(dir_.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
  ScriptedStages stages;
  auto window = MakeWindow(stages);
  RunState& run = window->run;
  const std::string kWait = "In attesa: un'altra postazione sta aggiornando la cartella C:\\app\\";
  stages.install = [&] {
    toolkit_.SetTimerInterval(1000);
    // As the folder wait publishes it: the installation may be stopped.
    RunPhaseScope waiting(run.phase, RunPhase::kStoppable);
    run.animation.Avviso = kWait;
    window->form.Timer1_Timer();
    // The notice is shown on its own line under the animated stage text.
    EXPECT_EQ(toolkit_.status, "Aggiornamenti in corso\r" + kWait);
    toolkit_.on_do_events = [&] { toolkit_.events->C_eci_Click(); };
    toolkit_.DoEvents();
    toolkit_.on_do_events = nullptr;
    EXPECT_EQ(run.exit.Get(), ExitRequest::State::kPressed);
    // A click while stoppable adds no note: the status stays as it was.
    EXPECT_EQ(toolkit_.status, "Aggiornamenti in corso\r" + kWait);
    window->form.Timer1_Timer();
    EXPECT_EQ(toolkit_.status, "Aggiornamenti in corso.\r" + kWait);
    run.animation.Avviso.clear();
    // The interrupted result leads to kInterrupted with no box, and the run folder is still
    // removed.
    return InstallationResult{InstallationResult::Kind::kInterrupted, ""};
  };
  window->form.Form_Load();
  EXPECT_TRUE(toolkit_.unloaded);
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(toolkit_.status, "Aggiornamento interrotto.");
  EXPECT_EQ(window->form.GetOutcome(), Outcome::kInterrupted);
  EXPECT_EQ(stages.calls.back(), "RimuoviCartellaTemporanea");
}

// What the exit button does during the installation follows the phase the
// run publishes, whatever the line under the stage text says: while the
// installation may still be stopped (its wait for a folder) the click stops
// it; past the point of no return it is acknowledged and the window waits.
TEST_F(Form1Test, ExitButtonDuringTheInstallationFollowsTheRunsPhase) {
  const std::string kNote = "La finestra si chiuderà al termine dell'aggiornamento.";
  const std::string kWait = "In attesa: un'altra postazione sta aggiornando la cartella C:\\app\\";
  struct Case {
    const char* name;
    RunPhase phase;
    std::string notice;
    bool acknowledged;
  } cases[] = {
      {"writing", RunPhase::kPastNoReturn, "", true},
      {"writing, a line under the stage text", RunPhase::kPastNoReturn, kWait, true},
      {"waiting, nothing shown yet", RunPhase::kStoppable, "", false},
      {"waiting", RunPhase::kStoppable, kWait, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStages stages;
    auto window = NewRunWindow(stages);
    RunState& run = window->run;
    stages.download = [&] {
      // While the download runs, the phase is stoppable.
      EXPECT_EQ(run.phase, RunPhase::kStoppable);
      return DownloadResult::Obtained({});
    };
    stages.install = [&] {
      // The installation starts in kPastNoReturn, and each case overrides that for this scope.
      EXPECT_EQ(run.phase, RunPhase::kPastNoReturn);
      RunPhaseScope phase(run.phase, c.phase);
      run.animation.Avviso = c.notice;
      toolkit_.SetTimerInterval(1000);
      toolkit_.on_do_events = [&] { toolkit_.events->C_eci_Click(); };
      toolkit_.DoEvents();
      toolkit_.on_do_events = nullptr;
      EXPECT_EQ(run.exit.Get(), ExitRequest::State::kPressed);
      // Whether the note appears depends only on the phase, not on Avviso. It must hold both right
      // after the click and after a later tick.
      EXPECT_EQ(toolkit_.status.find(kNote) != std::string::npos, c.acknowledged);
      window->form.Timer1_Timer();
      EXPECT_EQ(toolkit_.status.find(kNote) != std::string::npos, c.acknowledged);
      run.animation.Avviso.clear();
      return c.acknowledged ? InstallationResult{}
                            : InstallationResult{InstallationResult::Kind::kInterrupted, ""};
    };
    window->form.Form_Load();
    // After Form_Load the phase is back to kIdle, whichever phase the case set.
    EXPECT_EQ(run.phase, RunPhase::kIdle);
    EXPECT_TRUE(toolkit_.unloaded);
    EXPECT_EQ(window->form.GetOutcome(), c.acknowledged ? Outcome::kUpdated : Outcome::kInterrupted);
    testing::RemoveTree(dir_.Sub("Users/anna/QdLOG"));
  }
}

}  // namespace
}  // namespace qd
