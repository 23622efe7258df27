#include "update/installation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "checksum/crc32.h"
#include "db/database.h"
#include "platform/odbc/odbc_engine.h"
#include "platform/posix/posix_in_use.h"
#include "platform/posix/posix_signatures.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/forwarding_files.h"
#include "support_lib/holder.h"
#include "support_lib/sqlite.h"
#include "support_lib/temp_dir.h"
#include "update/folder_record.h"
#include "update/install_journal.h"
#include "update/package.h"
#include "update/run_waits.h"

namespace qd {
namespace {

using testing::FileHolder;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

// Drive C: with two installation folders, a package in C:\temp\run and the
// database C:\dati\vuvidedi.MDB (SQLite, with ARTICOLI_TEMP).
class InstallationTest : public ::testing::Test, public testing::DriveSandbox {
 public:
  InstallationTest()
      : DriveSandbox("C="), in_use_(table_, "/proc", "no-such-status-tool"),
        engine_(CreateOdbcEngine(files_, OdbcOptions{})),
        database_(*engine_, log_, settings_),
        installation_(MakeInstallation(files_)) {
    for (const char* folder : {"uno", "due"}) {
      std::string base = dir_.Sub(std::string(folder) + "/");
      WriteFile(base + "VUVidedi.exe", "vecchio VUVidedi");
      WriteFile(base + "RoDudaZu.exe", "vecchio RoDudaZu");
      WriteFile(base + "qdLuLir.exe", "vecchio qdLuLir");
    }
    Package({{"VUVidedi.exe", "nuovo VUVidedi"}, {"qdLuLir.exe", "nuovo qdLuLir"},
             {"RoDudaZu.exe", "nuovo RoDudaZu"}, {"strutox.dat", "s"}, {"TABELIX.DAT", "t"},
             {"ALTRO.DAT", "a"}, {"leggimi.txt", "l"}});
    testing::MakeDirs(dir_.Sub("dati"));
    Sqlite(dir_.Sub("dati/vuvidedi.MDB"),
           "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));");
    settings_.PathDb = "C:\\dati\\";
    settings_.NomeDb = "vuvidedi.MDB";
    settings_.TipoDb = "ACCESS2000";
  }

  // The mark an installation leaves beside the run folder until its database
  // step succeeded.
  bool DatabasePending() const { return NativeExists(dir_.Sub("temp/qdLuLir-database-in-sospeso.txt")); }

  // What earlier installations of a case left in the folders for the runs
  // after them: gone, so that the folders count as never installed into.
  void ForgetRecords() {
    for (const char* folder : {"uno/", "due/", "dati/"})
      std::remove(dir_.Sub(folder + std::string(kFileCartellaAggiornata)).c_str());
    std::remove(dir_.Sub(std::string("dati/") + kFileDatabaseInSospeso).c_str());
  }

  // The error of an installation into C:\uno that must fail.
  RunError FailureOfAnInstallation() {
    log_.lines.clear();
    found_.CartelleProg = {"C:\\uno\\", ""};
    try {
      Install(installation_);
    } catch (const RunError& error) {
      return error;
    }
    ADD_FAILURE() << "no error";
    return RunError(0, "");
  }

  void Package(const std::vector<std::pair<std::string, std::string>>& files) {
    testing::RemoveTree(dir_.Sub("temp/run"));
    package_.clear();
    for (const auto& [name, content] : files) {
      WriteFile(dir_.Sub("temp/run/" + name), content);
      if (!IsInstalledName(name)) continue;
      auto sha256 = signatures_.Digest();
      sha256->Update(content.data(), content.size());
      package_.push_back(
          {name, content.size(), Crc32(0, content.data(), content.size()), sha256->Finish()});
    }
  }
  // The plan the download makes of the package in C:\temp\run (or in the
  // run folder `source` of another profile) for the folders found and the
  // database folder.
  InstallationPlan Plan(const std::string& source = "C:\\temp\\run") const {
    return MakeInstallationPlan(package_, source, InstallationFolders(found_), settings_.PathDb);
  }
  // The context of a run of `run` (the fixture's by default) with `files`,
  // waiting up to `lock_wait_ms` for a folder another run holds.
  RunContext Context(Files& files, int lock_wait_ms = kDefaultLockWaitMs, RunState* run = nullptr) {
    RunWaits waits = DefaultRunWaits();
    waits.folder_lock_ms = lock_wait_ms;
    return RunContext{settings_, log_, toolkit_, files, run ? *run : run_, waits, checkpoints_};
  }
  Installation MakeInstallation(Files& files, int lock_wait_ms = kDefaultLockWaitMs, RunState* run = nullptr) {
    return Installation(Context(files, lock_wait_ms, run), in_use_, database_, signatures_);
  }
  // Installs the plan with `installation`, which takes the folders itself
  // unless `lease` holds them: true when it was installed.
  bool Install(Installation& installation, FolderLease lease = {}) {
    result_ = installation.FaAggiornamenti(Plan(), std::move(lease));
    return result_.kind == InstallationResult::Kind::kInstalled;
  }

  PosixSignatures signatures_;
  PosixInUseCheck in_use_;
  std::unique_ptr<SqlEngine> engine_;
  MemoryLog log_;
  testing::FakeToolkit toolkit_;
  Settings settings_;
  Installations found_;
  std::vector<PackageFile> package_;
  InstallationResult result_;
  // The run's state: its exit button, animation and phase.
  RunState run_;
  ExitRequest& exit_ = run_.exit;
  StageAnimation& animation_ = run_.animation;
  Checkpoints checkpoints_;
  // The profile's records beside the package's run folder.
  ProfileRecords records_{files_, log_, "C:\\temp\\run"};
  Database database_;
  Installation installation_;
};

TEST_F(InstallationTest, InstallsIntoEveryFolderAndUpgradesTheDatabase) {
  // The tool's own folder comes without "\"; blank entries are skipped.
  found_.CartelleProg = {"C:\\uno", "   ", "C:\\due\\", ""};
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "Fa aggiornamenti ", "Copia eseguibili in corso",
                "Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\uno\\VUVidedi.exe",
                "Copia: C:\\temp\\run\\qdLuLir.exe a C:\\uno\\_qdLuLir.exe",
                "Copia: C:\\temp\\run\\RoDudaZu.exe  a C:\\uno\\RoDudaZu.exe",
                "Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\due\\VUVidedi.exe",
                "Copia: C:\\temp\\run\\qdLuLir.exe a C:\\due\\_qdLuLir.exe",
                "Copia: C:\\temp\\run\\RoDudaZu.exe  a C:\\due\\RoDudaZu.exe", "Copia dat in corso",
                "PathDB: C:\\dati\\", "Appertura DB per aggiornamento",
                "Tipo Database: ACCESS2000",
                "Stringa connessione: Provider=Microsoft.Jet.OLEDB.4.0;Persist Security "
                "Info=False;Data Source=C:\\dati\\vuvidedi.MDB",
                "Verifica DB Lirox ", "Create prod", "OK Create prod"}));
  for (const char* folder : {"uno", "due"}) {
    SCOPED_TRACE(folder);
    std::string base = dir_.Sub(std::string(folder) + "/");
    EXPECT_EQ(ReadFile(base + "VUVidedi.exe"), "nuovo VUVidedi");
    EXPECT_EQ(ReadFile(base + "RoDudaZu.exe"), "nuovo RoDudaZu");
    EXPECT_EQ(ReadFile(base + "_qdLuLir.exe"), "nuovo qdLuLir");
    EXPECT_EQ(ReadFile(base + "qdLuLir.exe"), "vecchio qdLuLir");
    EXPECT_FALSE(NativeExists(base + "_VUVidedi.exe"));
    EXPECT_FALSE(NativeExists(base + "VUVidedi.exe.qdlulir-nuovo"));
  }
  // Data files under the name as found; other .dat files stay behind.
  EXPECT_EQ(ReadFile(dir_.Sub("dati/strutox.dat")), "s");
  EXPECT_EQ(ReadFile(dir_.Sub("dati/TABELIX.DAT")), "t");
  EXPECT_FALSE(NativeExists(dir_.Sub("dati/ALTRO.DAT")));
  EXPECT_EQ(Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "PRAGMA index_info(prod);"),
            "0|1|PRODOTTO\n1|0|SIGLA\n");
  EXPECT_NE(Sqlite(dir_.Sub("dati/vuvidedi.MDB"), ".tables"), "");
  // The package is left as it was.
  EXPECT_EQ(ReadFile(dir_.Sub("temp/run/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_FALSE(DatabasePending());
}

TEST_F(InstallationTest, ExecutableInUseInTheSecondFolderReplacesNothing) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  bool installed = true;
  std::string holder_name, holder_pid;
  {
    FileHolder holder(FileHolder::How::kMaps, dir_.Sub("due/VUVidedi.exe"));
    holder_pid = std::to_string(holder.Pid());
    holder_name = ReadFile("/proc/" + holder_pid + "/comm");
    holder_name.pop_back();  // its line end
    installed = Install(installation_);
  }
  EXPECT_FALSE(installed);
  EXPECT_EQ(result_.kind, InstallationResult::Kind::kInUse);
  // The folder, the file and what holds it.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Fa aggiornamenti ",
                            "File in uso nella cartella C:\\due\\: VUVidedi.exe, in uso da " +
                                holder_name + " (processo " + holder_pid + ")"}));
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("due/_VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_qdLuLir.exe")));
  EXPECT_FALSE(NativeExists(dir_.Sub("dati/strutox.dat")));
  EXPECT_FALSE(DatabasePending());
}

// A process that maps the executable for a moment (a scanner) is waited
// for; the update goes on once it lets go.
TEST_F(InstallationTest, AFileOpenForAMomentIsWaitedFor) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  auto holder = std::make_unique<FileHolder>(FileHolder::How::kMaps, dir_.Sub("uno/VUVidedi.exe"));
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    holder.reset();
  });
  const bool installed = Install(installation_);
  release.join();
  EXPECT_TRUE(installed);
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
}

// An in-use check that gives `answer` to every probe, or with
// `wait_for_stop` waits (up to a minute) for the caller's stop.
class ScriptedInUse final : public InUseCheck {
 public:
  explicit ScriptedInUse(InUseFinding answer, bool wait_for_stop = false)
      : answer_(std::move(answer)), wait_for_stop_(wait_for_stop) {}
  InUseFinding Probe(const std::string& /*path*/, const std::function<bool()>& stopped) override {
    ++probes;
    if (!wait_for_stop_) return answer_;
    for (int turn = 0; turn < 12000; ++turn) {
      if (stopped && stopped()) return {InUseFinding::Kind::kStopped, {}, ""};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  std::atomic<int> probes{0};

 private:
  InUseFinding answer_;
  bool wait_for_stop_;
};

// What each finding of the probe makes of the installation: the end, the
// line that names the cause, the probe's trace; nothing is copied anywhere.
// A status program that gave no answer is not asked again (each ask costs
// its whole deadline).
TEST_F(InstallationTest, EachFindingOfTheProbeEndsTheInstallationWithItsCause) {
  using Kind = InUseFinding::Kind;
  using H = InUseHolder;
  struct Case {
    const char* what;
    InUseFinding finding;
    InstallationResult::Kind end;
    const char* line;
    bool trace;
  };
  const Case cases[] = {
      {"no answer", {Kind::kNoAnswer, {}, "/usr/bin/smbstatus"}, InstallationResult::Kind::kInUse,
       "File in uso nella cartella C:\\uno\\: VUVidedi.exe, /usr/bin/smbstatus non ha risposto "
       "in tempo",
       true},
      {"a file server's client",
       {Kind::kHeld, {{H::Kind::kClient, 77, "PC-03", "anna"}}, "/usr/bin/smbstatus"},
       InstallationResult::Kind::kInUse,
       "File in uso nella cartella C:\\uno\\: VUVidedi.exe, aperto dal file server per PC-03, "
       "utente anna (processo 77)",
       true},
      {"stopped", {Kind::kStopped, {}, ""}, InstallationResult::Kind::kInterrupted,
       "Controllo dei file in uso interrotto: premuto esci", false},
  };
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.lines.clear();
    std::remove(dir_.Sub("uno/_VUVidedi.exe").c_str());
    ScriptedInUse in_use(c.finding);
    Installation installation(Context(files_), in_use, database_, signatures_);
    EXPECT_FALSE(Install(installation));
    EXPECT_EQ(result_.kind, c.end);
    if (c.finding.kind != Kind::kHeld) {
      EXPECT_EQ(in_use.probes, 1) << "asked again";
    }
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"Fa aggiornamenti ", c.line}));
    EXPECT_EQ(NativeExists(dir_.Sub("uno/_VUVidedi.exe")), c.trace);
    for (const char* folder : {"uno", "due"}) {
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "vecchio VUVidedi");
      EXPECT_FALSE(NativeExists(dir_.Sub(std::string(folder) + "/_qdLuLir.exe")));
    }
    EXPECT_FALSE(NativeExists(dir_.Sub("dati/strutox.dat")));
    EXPECT_FALSE(DatabasePending());
  }
}

// The exit button while the probe waits: the window says the stage may be
// stopped, the press reaches the probe, and the installation ends with
// nothing written and no trace left.
TEST_F(InstallationTest, TheExitButtonEndsTheProbe) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  ScriptedInUse in_use({}, true);
  Installation installation(Context(files_), in_use, database_, signatures_);
  RunPhaseScope past(run_.phase, RunPhase::kPastNoReturn);
  // As the window's exit button does: it stops only a stage that says it
  // may be stopped.
  toolkit_.on_do_events = [&] {
    if (in_use.probes > 0 && run_.phase == RunPhase::kStoppable) exit_.Press();
  };
  EXPECT_FALSE(Install(installation));
  toolkit_.on_do_events = nullptr;
  EXPECT_EQ(result_.kind, InstallationResult::Kind::kInterrupted);
  EXPECT_EQ(run_.phase, RunPhase::kPastNoReturn);
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{"Fa aggiornamenti ",
                                      "Controllo dei file in uso interrotto: premuto esci"}));
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_qdLuLir.exe")));
  EXPECT_FALSE(DatabasePending());
}

TEST_F(InstallationTest, PackageAndFolderVariants) {
  // A folder without the executable is not probed but still served; a
  // package without the tool writes no "_qdLuLir.exe" and no line for it.
  std::remove(dir_.Sub("due/VUVidedi.exe").c_str());
  Package({{"VUVidedi.exe", "nuovo"}, {"STRUTOX.DAT", "s"}});
  found_.CartelleProg = {"C:\\due", ""};
  // The copy adds its own "\"; the connection string joins the name directly.
  settings_.PathDb = "C:\\dati";
  Sqlite(dir_.Sub("dativuvidedi.MDB"), "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));");
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "nuovo");
  EXPECT_FALSE(NativeExists(dir_.Sub("due/_qdLuLir.exe")));
  EXPECT_EQ(ReadFile(dir_.Sub("due/RoDudaZu.exe")), "vecchio RoDudaZu");
  EXPECT_EQ(ReadFile(dir_.Sub("dati/STRUTOX.DAT")), "s");
  std::vector<std::string> copies;
  for (const std::string& line : log_.lines)
    if (line.rfind("Copia: ", 0) == 0) copies.push_back(line);
  EXPECT_EQ(copies, std::vector<std::string>{
                        "Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\due\\VUVidedi.exe"});
}

// Another run holds one of the folders past the wait: nothing is written
// anywhere, the cause is logged and reported, and the other folders' locks
// are not kept. The window handles its events while the run waits.
TEST_F(InstallationTest, AFolderAnotherRunHoldsStopsTheRunBeforeAnythingIsWritten) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due", ""};
  for (const char* held : {"C:\\due\\", "C:\\dati\\"}) {
    SCOPED_TRACE(held);
    log_.lines.clear();
    auto other = files_.Lock(held + std::string(kFileBlocco), 0);
    ASSERT_TRUE(other);
    Installation installation = MakeInstallation(files_, 250);
    const int events_before = toolkit_.do_events_calls;
    std::set<std::string> notices;
    toolkit_.on_do_events = [&] { notices.insert(animation_.Avviso); };
    EXPECT_FALSE(Install(installation));
    toolkit_.on_do_events = nullptr;
    EXPECT_GE(toolkit_.do_events_calls - events_before, 3);
    EXPECT_EQ(result_.kind, InstallationResult::Kind::kFolderBusy);
    EXPECT_EQ(result_.busy_folder, held);
    // The wait shows under the stage text while it lasts, and goes with it.
    EXPECT_TRUE(notices.count("In attesa: un'altra postazione sta aggiornando la cartella " +
                              std::string(held)));
    EXPECT_EQ(animation_.Avviso, "");
    EXPECT_EQ(log_.lines, (std::vector<std::string>{
                              "Fa aggiornamenti ",
                              "Attesa: un altro aggiornamento è in corso nella cartella " +
                                  std::string(held),
                              "Un altro aggiornamento è in corso nella cartella " +
                                  std::string(held)}));
    for (const char* folder : {"uno", "due"}) {
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "vecchio VUVidedi");
      EXPECT_FALSE(NativeExists(dir_.Sub(std::string(folder) + "/_VUVidedi.exe")));
      EXPECT_FALSE(NativeExists(dir_.Sub(std::string(folder) + "/_qdLuLir.exe")));
    }
    EXPECT_FALSE(NativeExists(dir_.Sub("uno/") + kFileBlocco));
    EXPECT_FALSE(NativeExists(dir_.Sub("dati/strutox.dat")));
  }
}

// Links planted where the installation writes (the probe's trace, old-style
// temporary names, destinations) are replaced or removed, never written
// through; leftovers of killed runs go; a trace an earlier run left is never
// copied back over the executable.
TEST_F(InstallationTest, PlantedLinksAndLeftoversAreNeverWrittenThrough) {
  WriteFile(dir_.Sub("fuori/bersaglio"), "intatto");
  const std::string target = dir_.Sub("fuori/bersaglio");
  for (const char* name : {"uno/_VUVidedi.exe", "uno/_qdLuLir.exe", "uno/qdLuLir.lock",
                           "uno/VUVidedi.exe.qdlulir-nuovo", "uno/RoDudaZu.exe.a1b2.qdlulir-nuovo",
                           "dati/TABELIX.DAT", "dati/strutox.dat.qdlulir-nuovo"})
    ASSERT_EQ(symlink(target.c_str(), dir_.Sub(name).c_str()), 0) << name;
  WriteFile(dir_.Sub("due/_VUVidedi.exe"), "traccia di un'esecuzione precedente");
  WriteFile(dir_.Sub("due/VUVidedi.exe.0123456789ab7.qdlulir-nuovo"), "mezzo file");
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(ReadFile(target), "intatto");
  for (const char* folder : {"uno", "due"}) {
    SCOPED_TRACE(folder);
    const std::string base = dir_.Sub(std::string(folder) + "/");
    EXPECT_EQ(ReadFile(base + "VUVidedi.exe"), "nuovo VUVidedi");
    EXPECT_EQ(ReadFile(base + "_qdLuLir.exe"), "nuovo qdLuLir");
    std::vector<std::string> names;
    auto listing = files_.List("C:\\" + std::string(folder) + "\\*.*", kAttrHidden);
    DirEntry entry;
    while (listing->Next(entry)) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{kFileCartellaAggiornata, "qdLuLir.exe",
                                                "RoDudaZu.exe", "VUVidedi.exe", "_qdLuLir.exe"}));
  }
  EXPECT_EQ(ReadFile(dir_.Sub("dati/TABELIX.DAT")), "t");
  EXPECT_FALSE(NativeExists(dir_.Sub("dati/strutox.dat.qdlulir-nuovo")));

  // In use in "due": its trace is the executable as it stands now, and the
  // executable is left as it is.
  ForgetRecords();
  WriteFile(dir_.Sub("due/_VUVidedi.exe"), "traccia di un'esecuzione precedente");
  FileHolder holder(FileHolder::How::kMaps, dir_.Sub("due/VUVidedi.exe"));
  EXPECT_FALSE(Install(installation_));
  EXPECT_EQ(ReadFile(dir_.Sub("due/_VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "nuovo VUVidedi");
}

// Files that put some folders on disks of the test's choosing, with the
// free space it gives them; other folders are where they really are.
class SmallDiskFiles final : public testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  std::optional<uint64_t> FreeSpace(const std::string& path) override {
    auto disk = disks.find(path);
    return disk == disks.end() ? real_.FreeSpace(path) : std::optional<uint64_t>(free.at(disk->second));
  }
  std::optional<std::string> Volume(const std::string& path) override {
    auto disk = disks.find(path);
    return disk == disks.end() ? real_.Volume(path) : disk->second;
  }
  std::map<std::string, std::string> disks;  // folder -> disk
  std::map<std::string, uint64_t> free;      // disk -> bytes free
};

// A disk without room for what its folders are to receive (the new files
// and each probe's copy, with a margin each) stops the run before anything
// is written, naming the folder whose files no longer fit.
TEST_F(InstallationTest, ADiskWithoutRoomStopsTheRunBeforeAnythingIsWritten) {
  SmallDiskFiles small(files_);
  Installation installation = MakeInstallation(small);
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  // Each program folder receives the three executables and the probe's copy;
  // the database folder the two data files.
  const uint64_t needed = std::string("nuovo VUVidedi").size() +
                          std::string("nuovo qdLuLir").size() +
                          std::string("nuovo RoDudaZu").size() +
                          std::string("vecchio VUVidedi").size();
  const uint64_t wanted = needed + needed / 20 + (1u << 20);
  const uint64_t data_wanted = 2 + (1u << 20);
  const std::map<std::string, std::string> only_due = {{"C:\\due\\", "piccolo"}};
  const std::map<std::string, std::string> only_dati = {{"C:\\dati\\", "piccolo"}};
  const std::map<std::string, std::string> all_on_one = {
      {"C:\\uno\\", "piccolo"}, {"C:\\due\\", "piccolo"}, {"C:\\dati\\", "piccolo"}};
  struct Case {
    const char* what;
    std::map<std::string, std::string> disks;
    uint64_t free;
    const char* stops_at;  // nullptr: the run goes on
    uint64_t asked;        // bytes the message says are needed
  } cases[] = {
      {"a folder alone on a full disk", only_due, wanted - 1, "C:\\due\\", wanted},
      {"the database folder alone on a full disk", only_dati, 1000, "C:\\dati\\", data_wanted},
      {"a folder alone with just enough room", only_due, wanted, nullptr, 0},
      {"room for one program folder of two on a disk", all_on_one, 2 * wanted - 1, "C:\\due\\",
       2 * wanted},
      {"no room left for the data files", all_on_one, 2 * wanted + data_wanted - 1, "C:\\dati\\",
       2 * wanted + data_wanted},
      {"room for all three folders", all_on_one, 2 * wanted + data_wanted, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    small.disks = c.disks;
    small.free = {{"piccolo", c.free}};
    log_.lines.clear();
    ForgetRecords();
    for (const char* folder : {"uno", "due"})
      WriteFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe"), "vecchio VUVidedi");
    if (!c.stops_at) {
      EXPECT_TRUE(Install(installation));
      continue;
    }
    try {
      Install(installation);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrDiskFull);
      EXPECT_EQ(error.Description(), "Spazio insufficiente nella cartella " +
                                         std::string(c.stops_at) + ": servono " +
                                         std::to_string(c.asked) + " byte, disponibili " +
                                         std::to_string(c.free));
    }
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Fa aggiornamenti "});
    for (const char* folder : {"uno", "due"}) {
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "vecchio VUVidedi");
      EXPECT_FALSE(NativeExists(dir_.Sub(std::string(folder) + "/_VUVidedi.exe")));
    }
  }
}

// Files that record the copies, flushes and renames, each named by the
// file it is for (a temporary name as the file it stands in for), and fail
// the unflushed copy for one destination.
class RecordingFiles final : public testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  static std::string Target(const std::string& path) {
    size_t suffix = path.rfind(".qdlulir-nuovo");
    if (suffix == std::string::npos) suffix = path.rfind(kSuffissoRiserva);
    return suffix == std::string::npos ? path : path.substr(0, path.rfind('.', suffix - 1));
  }
  void Copy(const std::string& from, const std::string& to) override {
    events.push_back("copy+flush " + Target(to));
    real_.Copy(from, to);
  }
  void CopyUnflushed(const std::string& from, const std::string& to) override {
    events.push_back("copy " + Target(to));
    if (Target(to) == fail_for) throw RunError(kErrDiskFull, "pieno");
    real_.CopyUnflushed(from, to);
  }
  void FlushToDisk(const std::vector<std::string>& paths) override {
    std::string event = "flush";
    for (const std::string& path : paths) event += " " + Target(path);
    events.push_back(event);
    real_.FlushToDisk(paths);
  }
  void Rename(const std::string& from, const std::string& to) override {
    events.push_back("rename " + Target(from) +
                     (Target(from) == to ? "" : Target(to) == from ? " aside" : " to " + to));
    real_.Rename(from, to);
  }
  bool Link(const std::string& from, const std::string& to) override {
    events.push_back("link " + from + (Target(to) == from ? " aside" : " to " + to));
    return real_.Link(from, to);
  }
  std::vector<std::string> events;
  std::string fail_for;
};

// Every folder's new files reach the disk together, and none is renamed
// into place before all of them are there; each folder's old files are kept
// under their backup names (links) before its first new one takes its name;
// the log keeps its lines and order. A copy that fails leaves every file of
// every folder as it was, untouched, with no temporary file behind.
TEST_F(InstallationTest, AFoldersFilesAreFlushedTogetherBeforeAnyReplacesAnOldOne) {
  RecordingFiles recording(files_);
  Installation installation = MakeInstallation(recording);
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  ASSERT_TRUE(Install(installation));
  auto in_folder = [](std::string event, const char* folder) {
    for (size_t at; (at = event.find("\\X\\")) != std::string::npos;)
      event.replace(at, 3, std::string("\\") + folder + "\\");
    return event;
  };
  // The lock probes write nothing: the first writes are the new files, of
  // every folder, all flushed at once.
  std::vector<std::string> expected;
  for (const char* folder : {"uno", "due"})
    for (const char* event :
         {"copy C:\\X\\VUVidedi.exe", "copy C:\\X\\_qdLuLir.exe", "copy C:\\X\\RoDudaZu.exe"})
      expected.push_back(in_folder(event, folder));
  expected.push_back(
      "flush C:\\uno\\VUVidedi.exe C:\\uno\\_qdLuLir.exe C:\\uno\\RoDudaZu.exe "
      "C:\\due\\VUVidedi.exe C:\\due\\_qdLuLir.exe C:\\due\\RoDudaZu.exe");
  for (const char* folder : {"uno", "due"})
    for (const char* event : {"link C:\\X\\VUVidedi.exe aside", "link C:\\X\\RoDudaZu.exe aside",
                              "rename C:\\X\\VUVidedi.exe", "rename C:\\X\\_qdLuLir.exe",
                              "rename C:\\X\\RoDudaZu.exe"})
      expected.push_back(in_folder(event, folder));
  // PathDB is given with its "\", and keeps it.
  for (const char* event :
       {"copy C:\\dati\\strutox.dat", "copy C:\\dati\\TABELIX.DAT",
        "flush C:\\dati\\strutox.dat C:\\dati\\TABELIX.DAT", "rename C:\\dati\\strutox.dat",
        "rename C:\\dati\\TABELIX.DAT"})
    expected.push_back(event);
  // The records each folder gets once its files are in place are written
  // as any other file: on disk before they take their name. Each journal
  // line is on disk before the step it tells of.
  std::vector<std::string> copies;
  for (const std::string& event : recording.events) {
    if (event.find("qdLuLir-") == std::string::npos) {
      copies.push_back(event);
    } else if (event.find("qdLuLir-giornale") != std::string::npos) {
      EXPECT_EQ(event.rfind("flush ", 0), 0u) << event;
    } else {
      EXPECT_TRUE(event.rfind("copy+flush ", 0) == 0 || event.rfind("rename ", 0) == 0 ||
                  event.rfind("link ", 0) == 0)
          << event;
    }
  }
  EXPECT_EQ(copies, expected);

  // The third copy into the second folder fails.
  for (const char* folder : {"uno", "due"}) {
    std::string base = dir_.Sub(std::string(folder) + "/");
    WriteFile(base + "VUVidedi.exe", "vecchio VUVidedi");
    WriteFile(base + "RoDudaZu.exe", "vecchio RoDudaZu");
  }
  log_.lines.clear();
  recording.fail_for = "C:\\due\\RoDudaZu.exe";
  try {
    Install(installation);
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Number(), kErrDiskFull);
  }
  auto logged = [&](const std::string& line) {
    return std::find(log_.lines.begin(), log_.lines.end(), line) != log_.lines.end();
  };
  EXPECT_TRUE(logged("Copia: C:\\temp\\run\\RoDudaZu.exe  a C:\\due\\RoDudaZu.exe"));
  // No old file was touched: nothing had to be put back.
  EXPECT_FALSE(logged("Ripristinato: C:\\uno\\VUVidedi.exe"));
  for (const char* folder : {"uno", "due"})
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub(folder)))
      EXPECT_EQ(entry.path().string().find(kSuffissoRiserva), std::string::npos) << entry.path();
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("uno/RoDudaZu.exe")), "vecchio RoDudaZu");
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("due/RoDudaZu.exe")), "vecchio RoDudaZu");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub("due")))
    EXPECT_EQ(entry.path().string().find(".qdlulir-nuovo"), std::string::npos) << entry.path();
}

// Settings the run cannot use stop it before anything is replaced, naming
// the setting and its value.
TEST_F(InstallationTest, SettingsAreCheckedBeforeAnythingIsReplaced) {
  WriteFile(dir_.Sub("file"), "not a folder");
  settings_.FileIni = "C:\\Users\\anna\\cont.ini";
  struct Case {
    const char* key;
    std::string value;
    const char* cause;
  };
  const Case cases[] = {
      {"PATHDB", "", "manca la cartella del database"},
      {"PATHDB", "C:\\manca\\", "la cartella non esiste"},
      {"PATHDB", "C:\\file", "la cartella non esiste"},
      {"PATHDB", "..\\..\\..", "non è un percorso completo"},
      {"PATHDB", "dati\\", "non è un percorso completo"},
      {"PATHDB", "\\dati\\", "non è un percorso completo"},
      {"PATHDB", "/dati/", "non è un percorso completo"},
      {"PATHDB", "C:dati", "non è un percorso completo"},
      // No drive of this machine holds a network share.
      {"PATHDB", "\\\\server\\dati\\", "la cartella non esiste"},
      {"TIPODB", "SQL", "tipo di database non gestito"},
      {"TIPODB", "access", "tipo di database non gestito"},
      {"TIPODB", "", "tipo di database non gestito"},
      {"DB", "", "manca il nome del database"},
      {"DB", "altro.MDB", "il database C:\\dati\\altro.MDB non esiste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    settings_.PathDb = "C:\\dati\\";
    settings_.NomeDb = "vuvidedi.MDB";
    settings_.TipoDb = "ACCESS2000";
    std::string& setting = std::string(c.key) == "PATHDB" ? settings_.PathDb
                           : std::string(c.key) == "DB"   ? settings_.NomeDb
                                                          : settings_.TipoDb;
    setting = c.value;
    const RunError error = FailureOfAnInstallation();
    EXPECT_EQ(error.Number(), kErrInvalidSetting);
    EXPECT_EQ(error.Description().rfind("Impostazione " + std::string(c.key) + "=\"" + c.value +
                                            "\" di C:\\Users\\anna\\cont.ini non utilizzabile: ",
                                        0),
              0u)
        << error.Description();
    EXPECT_NE(error.Description().find(c.cause), std::string::npos) << error.Description();
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Fa aggiornamenti "});
    EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
    EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
    EXPECT_FALSE(NativeExists(dir_.Sub("uno/_qdLuLir.exe")));
    EXPECT_FALSE(NativeExists(dir_.Sub("dati/strutox.dat")));
    EXPECT_FALSE(DatabasePending());
  }
}

// A database the upgrade cannot change: the failure reaches the caller with
// the statement's own cause, and what was copied stays.
TEST_F(InstallationTest, SchemaFailuresReachTheCallerWithTheirCause) {
  struct Case {
    const char* name;
    const char* sql;
    const char* cause;
  };
  const Case cases[] = {
      {"ARTICOLI_TEMP missing", "DROP TABLE ARTICOLI_TEMP;", "ARTICOLI_TEMP"},
      {"ARTICOLI_TEMP without PRODOTTO",
       "DROP TABLE ARTICOLI_TEMP; CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), DESCR CHAR(9));",
       "PRODOTTO"},
      {"ARTICOLI_TEMP a view",
       "DROP TABLE ARTICOLI_TEMP; CREATE TABLE T (SIGLA CHAR(3), PRODOTTO CHAR(16));"
       " CREATE VIEW ARTICOLI_TEMP AS SELECT * FROM T;",
       "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sqlite(dir_.Sub("dati/vuvidedi.MDB"), c.sql);
    const RunError error = FailureOfAnInstallation();
    EXPECT_NE(error.Description().find("CREATE INDEX prod"), std::string::npos) << error.Describe();
    EXPECT_NE(error.Description().find(c.cause), std::string::npos) << error.Describe();
    EXPECT_NE(std::find(log_.lines.begin(), log_.lines.end(), "Drop prod"), log_.lines.end());
    // The database step did not end: every file is put back, nothing is
    // left pending.
    EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
    EXPECT_FALSE(DatabasePending());
    testing::RemoveTree(dir_.Sub("dati/vuvidedi.MDB"));
    Sqlite(dir_.Sub("dati/vuvidedi.MDB"),
           "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));");
  }
  // Once the database can be upgraded, the next installation installs.
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_FALSE(DatabasePending());
  EXPECT_EQ(Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "PRAGMA index_info(prod);"),
            "0|1|PRODOTTO\n1|0|SIGLA\n");
}

// What is installed is what was unpacked from the checked package. A file of
// the run folder changed after the plan was made (while the run waited for
// a folder, say) stops the run before anything is written; a copy that does
// not come out as the package's file is never renamed into place.
TEST_F(InstallationTest, OnlyWhatWasUnpackedIsInstalled) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the run folder after the plan was made
    const char* cause;             // how the log line goes on after the file's path
  };
  const Case cases[] = {
      {"rewritten, same size", [&] { WriteFile(dir_.Sub("temp/run/VUVidedi.exe"), "falso VUVidedi"); },
       " diverso da quello estratto dal pacchetto (14 byte, SHA-256 "},
      {"replaced by rename",
       [&] {
         WriteFile(dir_.Sub("temp/run/altro"), "altro contenuto");
         std::rename(dir_.Sub("temp/run/altro").c_str(), dir_.Sub("temp/run/TABELIX.DAT").c_str());
       },
       " diverso da quello estratto dal pacchetto (15 byte, SHA-256 "},
      {"removed", [&] { std::remove(dir_.Sub("temp/run/RoDudaZu.exe").c_str()); }, " non c'è più"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package({{"VUVidedi.exe", "nuovo VUVidedi"}, {"RoDudaZu.exe", "nuovo RoDudaZu"},
             {"TABELIX.DAT", "t"}});
    log_.lines.clear();
    const InstallationPlan plan = Plan();
    c.change();
    result_ = installation_.FaAggiornamenti(plan, {});
    EXPECT_EQ(result_.kind, InstallationResult::Kind::kRefused);
    ASSERT_EQ(log_.lines.size(), 2u);
    EXPECT_EQ(log_.lines[1].rfind("Pacchetto non valido: C:\\temp\\run\\", 0), 0u) << log_.lines[1];
    EXPECT_NE(log_.lines[1].find(c.cause), std::string::npos) << log_.lines[1];
    for (const char* folder : {"uno", "due"})
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "vecchio VUVidedi");
    EXPECT_FALSE(NativeExists(dir_.Sub("dati/TABELIX.DAT")));
    EXPECT_FALSE(DatabasePending());
  }

  // A copy that comes out other than the package's file (written through by
  // someone else while it was made) is taken back; the folder keeps its old
  // files and the run ends as for a package that failed its check.
  class TamperingFiles final : public testing::ForwardingFiles {
   public:
    using ForwardingFiles::ForwardingFiles;
    void CopyUnflushed(const std::string& from, const std::string& to) override {
      real_.CopyUnflushed(from, to);
      if (to.find("RoDudaZu.exe") != std::string::npos) real_.Append(to, "!");
    }
  } tampering(files_);
  Package({{"VUVidedi.exe", "nuovo VUVidedi"}, {"RoDudaZu.exe", "nuovo RoDudaZu"}});
  log_.lines.clear();
  Installation installation = MakeInstallation(tampering);
  EXPECT_FALSE(Install(installation));
  EXPECT_EQ(result_.kind, InstallationResult::Kind::kRefused);
  EXPECT_NE(std::find_if(log_.lines.begin(), log_.lines.end(),
                         [](const std::string& line) {
                           return line.rfind("Pacchetto non valido: la copia per "
                                             "C:\\uno\\RoDudaZu.exe è diverso da quello "
                                             "estratto dal pacchetto (15 byte",
                                             0) == 0;
                         }),
            log_.lines.end());
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("uno/RoDudaZu.exe")), "vecchio RoDudaZu");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub("uno")))
    EXPECT_EQ(entry.path().string().find(".qdlulir-nuovo"), std::string::npos) << entry.path();
}

// Where the unpacking kept the run folder's files as it hashed them, the
// copies read what it kept: a file rewritten in the run folder with its size
// and time of last write as they were is not what is installed, and nothing
// is hashed again, neither the sources nor the copies.
TEST_F(InstallationTest, CopiesReadTheSealedFilesAndHashNothingAgain) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  class CountingFiles final : public testing::ForwardingFiles {
   public:
    using ForwardingFiles::ForwardingFiles;
    void ReadInPieces(const std::string& path,
                      const std::function<void(const char*, size_t)>& take) override {
      read.push_back(path);
      real_.ReadInPieces(path, take);
    }
    std::vector<std::string> read;
  } counting(files_);
  InstallationPlan plan = Plan();
  for (const PackageFile& file : plan.files) {
    const std::string path = "C:\\temp\\run\\" + file.name;
    plan.sealed[path] = {files_.Seal(path), files_.LastWriteTime(path)};
  }
  const std::string source = dir_.Sub("temp/run/VUVidedi.exe");
  struct stat before;
  ASSERT_EQ(stat(source.c_str(), &before), 0);
  WriteFile(source, "falso VUVidedi");  // the same 14 bytes
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  Installation installation = MakeInstallation(counting);
  result_ = installation.FaAggiornamenti(plan, {});
  ASSERT_EQ(result_.kind, InstallationResult::Kind::kInstalled);
  for (const char* folder : {"uno", "due"})
    EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("dati/TABELIX.DAT")), "t");
  EXPECT_EQ(counting.read, std::vector<std::string>{});
}

// `content` written at the native path `path` as the unpacking writes a
// file: without a name until it is kept in place (Files::KeepUnnamed), then
// named. Null where the file system keeps no file so.
std::unique_ptr<SealedFile> KeptInPlace(Files& files, const std::string& path,
                                        const std::string& content) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const int written = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (written < 0) return nullptr;
  const bool whole = write(written, content.data(), content.size()) ==
                     static_cast<ssize_t>(content.size());
  const std::string self = "/proc/self/fd/" + std::to_string(written);
  const int reading = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  close(written);
  std::unique_ptr<SealedFile> kept = whole && reading >= 0 ? files.KeepUnnamed(reading) : nullptr;
  unlink(path.c_str());
  const std::string own = "/proc/self/fd/" + std::to_string(reading);
  if (kept && linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    kept.reset();
  if (reading >= 0) close(reading);
  return kept;
}

// `content` written into the native file `path` with its time of last write
// put back as it was: only the bytes tell.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  WriteFile(path, content);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Where the unpacking kept the run folder's files in place, as the library
// wrote them, the copies read them and nothing is hashed again while no
// process opened them for writing; a file rewritten in the run folder with
// its size and time of last write as they were, before the installation or
// while it copies, is seen all the same and never installed.
TEST_F(InstallationTest, FilesKeptInPlaceAreInstalledOnlyWhileNobodyWroteIntoThem) {
  struct Case {
    const char* name;
    bool before;  // rewritten before the installation
    bool during;  // ... or just before its first copy
  } cases[] = {
      // (The one that installs goes last: the others leave the folders old.)
      {"rewritten before", true, false},
      {"rewritten while copied", false, true},
      {"untouched", false, false},
  };
  const std::string source = dir_.Sub("temp/run/VUVidedi.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
    Package({{"VUVidedi.exe", "nuovo VUVidedi"}, {"RoDudaZu.exe", "nuovo RoDudaZu"}});
    log_.lines.clear();
    InstallationPlan plan = Plan();
    for (const PackageFile& file : plan.files) {
      std::unique_ptr<SealedFile> kept =
          KeptInPlace(files_, dir_.Sub("temp/run/" + file.name), "nuovo " + file.name.substr(0, 8));
      ASSERT_TRUE(kept);
      const std::string path = "C:\\temp\\run\\" + file.name;
      plan.sealed[path] = {std::move(kept), files_.LastWriteTime(path)};
    }
    if (c.before) RewriteKeepingTime(source, "falso VUVidedi");  // the same 14 bytes
    class CountingFiles final : public testing::ForwardingFiles {
     public:
      using ForwardingFiles::ForwardingFiles;
      void ReadInPieces(const std::string& path,
                        const std::function<void(const char*, size_t)>& take) override {
        ++reads;
        real_.ReadInPieces(path, take);
      }
      void CopyUnflushed(const std::string& from, const std::string& to) override {
        if (before_copy) std::exchange(before_copy, nullptr)();
        real_.CopyUnflushed(from, to);
      }
      int reads = 0;
      std::function<void()> before_copy;
    } counting(files_);
    if (c.during) counting.before_copy = [&] { RewriteKeepingTime(source, "falso VUVidedi"); };

    Installation installation = MakeInstallation(counting);
    result_ = installation.FaAggiornamenti(plan, {});
    const bool installed = !c.before && !c.during;
    ASSERT_EQ(result_.kind, installed ? InstallationResult::Kind::kInstalled
                                      : InstallationResult::Kind::kRefused);
    for (const char* folder : {"uno", "due"})
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")),
                installed ? "nuovo VUVidedi" : "vecchio VUVidedi");
    if (installed) {
      EXPECT_EQ(counting.reads, 0);
      continue;
    }
    EXPECT_NE(std::find_if(log_.lines.begin(), log_.lines.end(),
                           [](const std::string& line) {
                             return line.rfind("Pacchetto non valido: ", 0) == 0 &&
                                    line.find(" diverso da quello estratto dal pacchetto (14 byte") !=
                                        std::string::npos;
                           }),
              log_.lines.end());
  }
}

// The last folder to get a file kept in place takes the file itself, no
// byte copied, and the run folder's name goes with it: from then on only
// the installation reaches it. Where the file has a second name, where the
// folder would give new files a group of its own, or where a process opened
// the file for writing as it moved, that folder gets a copy instead, and a
// writer still holding the file reaches no installed file.
TEST_F(InstallationTest, TheLastFolderToGetAKeptFileTakesTheFileItself) {
  enum class Twist { kNone, kSecondName, kFolderGroup, kWriterAsItMoves };
  const struct Case {
    const char* name;
    Twist twist;
  } cases[] = {
      {"untouched", Twist::kNone},
      {"with a second name", Twist::kSecondName},
      {"into a folder handing down its group", Twist::kFolderGroup},
      {"opened for writing as it moves", Twist::kWriterAsItMoves},
  };
  const std::string source = dir_.Sub("temp/run/VUVidedi.exe");
  const std::string second = dir_.Sub("temp/secondo-nome.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
    ForgetRecords();
    for (const char* folder : {"uno", "due"})
      WriteFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe"), "vecchio VUVidedi");
    Package({{"VUVidedi.exe", "nuovo VUVidedi"}});
    InstallationPlan plan = Plan();
    std::unique_ptr<SealedFile> kept = KeptInPlace(files_, source, "nuovo VUVidedi");
    ASSERT_TRUE(kept);
    struct stat unpacked;
    ASSERT_EQ(stat(source.c_str(), &unpacked), 0);
    plan.sealed["C:\\temp\\run\\VUVidedi.exe"] = {std::move(kept),
                                                 files_.LastWriteTime("C:\\temp\\run\\VUVidedi.exe")};
    if (c.twist == Twist::kSecondName) {
      ASSERT_EQ(link(source.c_str(), second.c_str()), 0);
    }
    if (c.twist == Twist::kFolderGroup &&
        (chown(dir_.Sub("due").c_str(), static_cast<uid_t>(-1), unpacked.st_gid + 1) != 0 ||
         chmod(dir_.Sub("due").c_str(), 02755) != 0)) {
      ADD_FAILURE() << "the folder's group cannot be changed here";
      continue;
    }
    class WritingFiles final : public testing::ForwardingFiles {
     public:
      WritingFiles(Files& real, const TempDir& dir, bool open) : ForwardingFiles(real), dir_(dir), open_(open) {}
      ~WritingFiles() override {
        if (writer >= 0) close(writer);
      }
      bool MoveKept(const SealedFile& kept, const std::string& from, const std::string& to) override {
        const bool moved = real_.MoveKept(kept, from, to);
        if (moved && open_) {
          std::string native = to.substr(3);  // C:\...
          std::replace(native.begin(), native.end(), '\\', '/');
          writer = open(dir_.Sub(native).c_str(), O_WRONLY | O_CLOEXEC);
        }
        return moved;
      }
      int writer = -1;

     private:
      const TempDir& dir_;
      const bool open_;
    } writing(files_, dir_, c.twist == Twist::kWriterAsItMoves);

    Installation installation = MakeInstallation(writing);
    result_ = installation.FaAggiornamenti(plan, {});
    ASSERT_EQ(result_.kind, InstallationResult::Kind::kInstalled);
    if (writing.writer >= 0) {
      ASSERT_EQ(write(writing.writer, "falso VUVidedi", 14), 14);
    } else {
      EXPECT_NE(c.twist, Twist::kWriterAsItMoves) << "the writer never got the file";
    }
    for (const char* folder : {"uno", "due"})
      EXPECT_EQ(ReadFile(dir_.Sub(std::string(folder) + "/VUVidedi.exe")), "nuovo VUVidedi") << folder;
    struct stat first, last;
    ASSERT_EQ(stat(dir_.Sub("uno/VUVidedi.exe").c_str(), &first), 0);
    ASSERT_EQ(stat(dir_.Sub("due/VUVidedi.exe").c_str(), &last), 0);
    EXPECT_NE(first.st_ino, unpacked.st_ino);
    const bool taken = c.twist == Twist::kNone;
    EXPECT_EQ(last.st_ino == unpacked.st_ino, taken);
    EXPECT_EQ(last.st_nlink, 1u);
    // (Its name in the run folder goes only with a file that has no other.)
    EXPECT_EQ(NativeExists(source), c.twist == Twist::kFolderGroup || c.twist == Twist::kSecondName);
    if (c.twist == Twist::kSecondName) {
      EXPECT_EQ(ReadFile(second), "nuovo VUVidedi");
    }
    std::remove(second.c_str());
    chmod(dir_.Sub("due").c_str(), 0755);
  }
}

// The lines an installation logged that name copies.
std::vector<std::string> CopyLines(const std::vector<std::string>& lines) {
  std::vector<std::string> copies;
  for (const std::string& line : lines)
    if (line.rfind("Copia: ", 0) == 0) copies.push_back(line);
  return copies;
}

// What another run installed is found in place through the record it left
// in each folder: nothing is probed, copied or upgraded again, and a run
// that finds every folder so ends having done nothing. A folder whose files
// are no longer as recorded gets only those files again.
TEST_F(InstallationTest, FoldersAnotherRunInstalledAreNotInstalledAgain) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  ASSERT_TRUE(Install(installation_));
  EXPECT_FALSE(result_.NothingDone());
  // The database step could not run again: it would fail.
  Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "DROP TABLE ARTICOLI_TEMP;");
  log_.lines.clear();
  {
    // Nor would a probe: the program is running in "uno".
    FileHolder holder(FileHolder::How::kMaps, dir_.Sub("uno/VUVidedi.exe"));
    ASSERT_TRUE(Install(installation_));
  }
  EXPECT_TRUE(result_.NothingDone());
  ASSERT_EQ(result_.folders.size(), 3u);
  EXPECT_EQ(result_.folders[2].path, "C:\\dati\\");
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "Fa aggiornamenti ", "Cartella già aggiornata: C:\\uno\\",
                "Cartella già aggiornata: C:\\due\\",
                "Database già aggiornato per questo pacchetto: C:\\dati\\vuvidedi.MDB",
                "Aggiornamento non necessario: le cartelle hanno già il pacchetto, installato da "
                "un'altra esecuzione, e il database è aggiornato; versione "}));
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));

  // Ways a file stops being what its folder's record says: only that file
  // is copied again, and the database, done for this package, is left alone.
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"another size", [&] { WriteFile(dir_.Sub("due/RoDudaZu.exe"), "vecchio RoDudaZu"); }},
      {"the same size, written at another time",
       [&] {
         WriteFile(dir_.Sub("due/RoDudaZu.exe"), "NUOVO RoDudaZu");
         std::filesystem::last_write_time(dir_.Sub("due/RoDudaZu.exe"),
                                          std::filesystem::file_time_type::clock::now() -
                                              std::chrono::hours(30));
       }},
      {"gone", [&] { std::remove(dir_.Sub("due/RoDudaZu.exe").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    log_.lines.clear();
    ASSERT_TRUE(Install(installation_));
    EXPECT_EQ(CopyLines(log_.lines), std::vector<std::string>{
                                         "Copia: C:\\temp\\run\\RoDudaZu.exe  a C:\\due\\RoDudaZu.exe"});
    EXPECT_EQ(ReadFile(dir_.Sub("due/RoDudaZu.exe")), "nuovo RoDudaZu");
    ASSERT_EQ(result_.folders.size(), 3u);
    EXPECT_FALSE(result_.folders[0].updated);
    EXPECT_TRUE(result_.folders[1].updated);
    EXPECT_FALSE(result_.folders[2].updated);
    EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(), "Appertura DB per aggiornamento"), 0);
  }

  // A record changed by hand, or of another package, vouches for nothing.
  std::string record = ReadFile(dir_.Sub(std::string("uno/") + kFileCartellaAggiornata));
  record[record.find("file=") + 5] ^= 1;
  WriteFile(dir_.Sub(std::string("uno/") + kFileCartellaAggiornata), record);
  log_.lines.clear();
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(CopyLines(log_.lines).size(), 3u);
  EXPECT_EQ(CopyLines(log_.lines)[0], "Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\uno\\VUVidedi.exe");
  // A new package: every file is copied, and the database step runs again.
  Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));");
  Package({{"VUVidedi.exe", "nuovissimo VUVidedi"}, {"qdLuLir.exe", "nuovo qdLuLir"},
           {"RoDudaZu.exe", "nuovo RoDudaZu"}, {"strutox.dat", "s"}, {"TABELIX.DAT", "t"}});
  log_.lines.clear();
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(CopyLines(log_.lines),
            (std::vector<std::string>{"Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\uno\\VUVidedi.exe",
                                      "Copia: C:\\temp\\run\\VUVidedi.exe  a C:\\due\\VUVidedi.exe"}));
  EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(), "Appertura DB per aggiornamento"), 1);
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "nuovissimo VUVidedi");
}

// A database step left pending beside the database (by a run of a release
// that kept its new files when that step failed) is seen by every
// workstation: a run of another profile whose files all match takes the
// database step up, once, and only then do runs find nothing to do.
TEST_F(InstallationTest, ADatabaseStepLeftPendingIsSeenAndEndedByAnotherProfile) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  // What such a run left: the new files with their records, the database
  // folder's record without the database, the marks.
  ASSERT_TRUE(Install(installation_));
  std::optional<FolderRecord> data_record = LoadFolderRecord(files_, "C:\\dati\\");
  ASSERT_TRUE(data_record);
  data_record->databases.clear();
  WriteFile(dir_.Sub(std::string("dati/") + kFileCartellaAggiornata), FormatFolderRecord(*data_record));
  WriteFile(dir_.Sub(std::string("dati/") + kFileDatabaseInSospeso),
            PendingDatabasesText({"vuvidedi.MDB"}));
  records_.MarkDatabasePending(settings_.PathDb);
  Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "DROP TABLE ARTICOLI_TEMP;");
  EXPECT_TRUE(DatabasePending());

  // Another profile, on this machine or another: its own records, nothing
  // pending there, but the mark beside the database says otherwise.
  ProfileRecords other(files_, log_, settings_, "C:\\altro\\run");
  testing::MakeDirs(dir_.Sub("altro"));
  std::filesystem::copy(dir_.Sub("temp/run"), dir_.Sub("altro/run"));
  EXPECT_TRUE(other.DatabasePending());
  Settings another_database = settings_;
  another_database.NomeDb = "altro.MDB";
  EXPECT_FALSE(ProfileRecords(files_, log_, another_database, "C:\\altro\\run").DatabasePending());
  EXPECT_FALSE(ProfileRecords(files_, log_, "C:\\altro\\run").DatabasePending());

  Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));");
  // Its run unpacked the package into its own run folder.
  Installation installation = MakeInstallation(files_);
  log_.lines.clear();
  result_ = installation.FaAggiornamenti(Plan("C:\\altro\\run"), {});
  ASSERT_EQ(result_.kind, InstallationResult::Kind::kInstalled);
  EXPECT_FALSE(result_.NothingDone());
  EXPECT_EQ(CopyLines(log_.lines), std::vector<std::string>{});
  EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(), "Appertura DB per aggiornamento"), 1);
  EXPECT_EQ(Sqlite(dir_.Sub("dati/vuvidedi.MDB"), "PRAGMA index_info(prod);"),
            "0|1|PRODOTTO\n1|0|SIGLA\n");
  EXPECT_FALSE(other.DatabasePending());
  EXPECT_FALSE(NativeExists(dir_.Sub(std::string("dati/") + kFileDatabaseInSospeso)));
  // The first profile's own mark is its own, as before, until its next run
  // finds the step done.
  EXPECT_TRUE(DatabasePending());
  ASSERT_TRUE(Install(installation_));
  EXPECT_TRUE(result_.NothingDone());
  EXPECT_FALSE(DatabasePending());
}

// A run waits for a folder as long as the run holding it lives, with the
// window alive, and goes on once it is let go; the exit button ends the
// wait, nothing written.
TEST_F(InstallationTest, AFolderHeldByAnotherRunIsWaitedForUntilItIsLetGoOrTheExitButton) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  auto other = files_.Lock("C:\\uno\\" + std::string(kFileBlocco), 0);
  ASSERT_TRUE(other);
  int turns = 0;
  toolkit_.on_do_events = [&] {
    if (++turns == 10) exit_.Press();
  };
  EXPECT_FALSE(Install(installation_));
  EXPECT_EQ(result_.kind, InstallationResult::Kind::kInterrupted);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Fa aggiornamenti ",
                            "Attesa: un altro aggiornamento è in corso nella cartella C:\\uno\\",
                            "Attesa interrotta: premuto esci"}));
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "vecchio VUVidedi");
  EXPECT_FALSE(NativeExists(dir_.Sub("uno/_VUVidedi.exe")));
  EXPECT_FALSE(NativeExists(dir_.Sub(std::string("dati/") + kFileDatabaseInSospeso)));
  EXPECT_FALSE(DatabasePending());

  // Held for longer than the old fixed wait of a moment, then let go.
  RunState not_pressed;
  Installation patient = MakeInstallation(files_, kDefaultLockWaitMs, &not_pressed);
  toolkit_.on_do_events = nullptr;
  log_.lines.clear();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    other.reset();
  });
  const bool installed = Install(patient);
  release.join();
  EXPECT_TRUE(installed);
  ASSERT_GE(log_.lines.size(), 3u);
  EXPECT_EQ(log_.lines[1], "Attesa: un altro aggiornamento è in corso nella cartella C:\\uno\\");
  EXPECT_EQ(log_.lines[2].rfind("Cartelle libere dopo ", 0), 0u) << log_.lines[2];
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "nuovo VUVidedi");
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// Before the package is unpacked: a run that finds the folders held waits
// for the run holding them, and once it unpacked the package compares the
// SHA-256 of what it unpacked with the folders' records; a run that found
// them free keeps their locks for the installation.
TEST_F(InstallationTest, BeforeUnpackingARunWaitsAndFindsWhatTheRunBeforeItInstalled) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  std::vector<PackageFile> listed = package_;
  for (PackageFile& file : listed) file.sha256.clear();
  FolderWait wait(Context(files_));
  auto before = [&](const std::optional<std::vector<PackageFile>>& listing) {
    return wait.BeforeUnpack(listing, "C:\\temp\\run", InstallationFolders(found_));
  };
  auto lockable = [&](const char* folder) {
    return files_.Lock(folder + std::string(kFileBlocco), 0) != nullptr;
  };
  // Another run holds C:\uno\ and lets it go after a moment.
  auto held_for_a_moment = [&](const std::function<BeforeUnpacking()>& look) {
    auto other = files_.Lock("C:\\uno\\" + std::string(kFileBlocco), 0);
    EXPECT_TRUE(other);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.reset();
    });
    BeforeUnpacking result = look();
    release.join();
    return result;
  };
  // The plan of the unpacked package whose files are `files`.
  auto unpacked = [&](const std::vector<PackageFile>& files) {
    InstallationPlan plan = Plan();
    return MakeInstallationPlan(files, plan.source, plan.folders, settings_.PathDb);
  };

  // Nothing to list: nothing is taken.
  EXPECT_EQ(before(std::nullopt).kind, BeforeUnpacking::Kind::kUnpack);
  EXPECT_TRUE(lockable("C:\\uno\\"));

  // Free folders are taken, and the installation goes on under their lease:
  // no wait of its own, and they are let go once it ended.
  log_.lines.clear();
  BeforeUnpacking taken = before(listed);
  EXPECT_EQ(taken.kind, BeforeUnpacking::Kind::kUnpack);
  EXPECT_FALSE(taken.waited);
  EXPECT_EQ(taken.lease.Folders(), (std::vector<std::string>{"C:\\uno\\", "C:\\dati\\"}));
  EXPECT_FALSE(lockable("C:\\uno\\"));
  EXPECT_FALSE(lockable("C:\\dati\\"));
  ASSERT_TRUE(Install(installation_, std::move(taken.lease)));
  EXPECT_EQ(log_.lines.at(1), "Copia eseguibili in corso");
  EXPECT_TRUE(taken.lease.Folders().empty());
  EXPECT_TRUE(lockable("C:\\uno\\"));
  EXPECT_TRUE(lockable("C:\\dati\\"));

  // Held by a run that installed this very package: once unpacked, found
  // current by the SHA-256 of what was unpacked, the folders let go.
  log_.lines.clear();
  BeforeUnpacking found = held_for_a_moment([&] { return before(listed); });
  EXPECT_EQ(found.kind, BeforeUnpacking::Kind::kUnpack);
  EXPECT_TRUE(found.waited);
  EXPECT_FALSE(lockable("C:\\uno\\"));
  EXPECT_TRUE(wait.FoundCurrent(unpacked(package_), found.lease, records_));
  EXPECT_TRUE(found.lease.Folders().empty());
  ASSERT_EQ(log_.lines.size(), 5u) << log_.lines.back();
  EXPECT_EQ(log_.lines[0], "Attesa: un altro aggiornamento è in corso nella cartella C:\\uno\\");
  EXPECT_EQ(log_.lines[1].rfind("Cartelle libere dopo ", 0), 0u);
  EXPECT_EQ(log_.lines[2], "Cartella già aggiornata: C:\\uno\\");
  EXPECT_EQ(log_.lines[3], "Database già aggiornato per questo pacchetto: C:\\dati\\vuvidedi.MDB");
  EXPECT_EQ(log_.lines[4].rfind("Aggiornamento non necessario: ", 0), 0u);
  EXPECT_TRUE(lockable("C:\\uno\\"));
  EXPECT_TRUE(lockable("C:\\dati\\"));

  // Another package: a file of another size; a twin whose every file has the
  // names, sizes and CRC-32 the record gives (forged CRCs) but other bytes;
  // a package whose hashes were not taken. Or a folder changed since its
  // record. The package is to be installed, the folders' locks held.
  std::vector<PackageFile> other_size = package_;
  other_size[0].size += 1;
  std::vector<PackageFile> twin = package_;
  for (PackageFile& file : twin) file.sha256.replace(0, 8, "00000000");
  const struct {
    const char* what;
    std::vector<PackageFile> files;
  } others[] = {{"another size", other_size}, {"a twin", twin}, {"no hashes", listed}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    log_.lines.clear();
    BeforeUnpacking waited = held_for_a_moment([&] { return before(listed); });
    EXPECT_TRUE(waited.waited);
    EXPECT_FALSE(wait.FoundCurrent(unpacked(other.files), waited.lease, records_));
    EXPECT_FALSE(waited.lease.Folders().empty());
    EXPECT_FALSE(lockable("C:\\uno\\"));
    EXPECT_EQ(log_.lines.size(), 2u) << log_.lines.back();
  }
  EXPECT_TRUE(lockable("C:\\uno\\"));
  WriteFile(dir_.Sub("uno/RoDudaZu.exe"), "cambiato");
  {
    BeforeUnpacking changed = held_for_a_moment([&] { return before(listed); });
    EXPECT_FALSE(wait.FoundCurrent(unpacked(package_), changed.lease, records_));
    EXPECT_FALSE(changed.lease.Folders().empty());
  }

  // Held past the wait, or the exit button: nothing held, nothing written.
  {
    auto other = files_.Lock("C:\\dati\\" + std::string(kFileBlocco), 0);
    FolderWait short_wait(Context(files_, 200));
    BeforeUnpacking busy =
        short_wait.BeforeUnpack(listed, "C:\\temp\\run", InstallationFolders(found_));
    EXPECT_EQ(busy.kind, BeforeUnpacking::Kind::kBusy);
    EXPECT_EQ(busy.busy, "C:\\dati\\");
    EXPECT_TRUE(busy.lease.Folders().empty());
    EXPECT_EQ(log_.lines.back(), "Un altro aggiornamento è in corso nella cartella C:\\dati\\");
    toolkit_.on_do_events = [&] { exit_.Press(); };
    EXPECT_EQ(before(listed).kind, BeforeUnpacking::Kind::kStopped);
    toolkit_.on_do_events = nullptr;
    EXPECT_EQ(log_.lines.back(), "Attesa interrotta: premuto esci");
    EXPECT_TRUE(lockable("C:\\uno\\"));
  }
  EXPECT_EQ(ReadFile(dir_.Sub("uno/RoDudaZu.exe")), "cambiato");
}

// A run that is killed: from the moment it dies nothing it does reaches the
// disk. `lives` counts the calls that write before it dies on its own (a
// negative count: never).
class DyingFiles final : public testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  bool dead = false;
  int lives = -1;
  void Delete(const std::string& p) override { Live(), real_.Delete(p); }
  void Copy(const std::string& a, const std::string& b) override { Live(), real_.Copy(a, b); }
  void CopyUnflushed(const std::string& a, const std::string& b) override {
    Live(), real_.CopyUnflushed(a, b);
  }
  void CreateNew(const std::string& p) override { Live(), real_.CreateNew(p); }
  void Rename(const std::string& a, const std::string& b) override { Live(), real_.Rename(a, b); }
  bool Link(const std::string& a, const std::string& b) override {
    Live();
    return links && real_.Link(a, b);
  }
  void Append(const std::string& p, const std::string& b) override { Live(), real_.Append(p, b); }
  void WriteAll(const std::string& p, const std::string& b) override { Live(), real_.WriteAll(p, b); }
  // False: a volume that gives each file one name only.
  bool links = true;

 private:
  void Live() {
    if (lives == 0) dead = true;
    if (lives > 0) --lives;
    if (dead) throw RunError(kErrDeviceIo, "processo terminato");
  }
};

// Fails the `n`-th step of an installation: an error the step returns, or
// (with `dying`) the run killed right there.
class FaultAt final : public Checkpoints {
 public:
  FaultAt(int n, DyingFiles* dying) : n_(n), dying_(dying) {}
  void Reached(Checkpoint point) override {
    if (point != Checkpoint::kInstallationStep || ++seen_ != n_) return;
    hit = true;
    if (at_fault) at_fault();
    if (dying_) dying_->dead = true;
    throw RunError(kErrDeviceIo, "guasto al passo " + std::to_string(n_));
  }
  bool hit = false;
  // Looks at the folders as the fault finds them.
  std::function<void()> at_fault;

 private:
  int n_;
  int seen_ = 0;
  DyingFiles* dying_;
};

// Every file under the sandbox, by native path: its content. Lock files and
// the copies a killed run left half made (a later installation removes them)
// are left out.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == kFileBlocco || IsTempName(name)) continue;
    tree[entry.path().string()] = ReadFile(entry.path().string());
  }
  return tree;
}

void PutTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) testing::RemoveTree(entry.path());
  for (const auto& [path, content] : tree) WriteFile(path, content);
}

// The names of `tree` whose content differs in `other`, or that only one
// holds. Records carry the times of their files: only whether one is there
// counts, and a record missing from `other` only when `records`. The
// profile's mark of a database step pending is the profile's own caution:
// a run killed before the step leaves it, and the next installation takes
// it away.
std::vector<std::string> Differences(const std::map<std::string, std::string>& tree,
                                     const std::map<std::string, std::string>& other,
                                     const std::string& except, bool records = true) {
  auto stamped = [](const std::string& path) {
    return path.ends_with(kFileCartellaAggiornata) || path.ends_with(kFileInstallazioniVerificate);
  };
  auto passed = [&](const std::string& path) {
    return path == except || path.ends_with(std::string("temp/") + kFileDatabaseInSospeso);
  };
  std::vector<std::string> names;
  for (const auto& [path, content] : tree) {
    if (passed(path)) continue;
    if (!other.count(path) ? records || !stamped(path) : other.at(path) != content && !stamped(path))
      names.push_back(path);
  }
  for (const auto& [path, content] : other)
    if (!passed(path) && !tree.count(path)) names.push_back(path);
  return names;
}

// The names of either release in the installation and database folders
// that hold neither in `now`: a file of the old release missing, or one
// whose content is neither its old nor its new one. Records carry the times of their
// files: only whether one is there counts.
std::vector<std::string> NamesOfNoRelease(const std::map<std::string, std::string>& old_tree,
                                          const std::map<std::string, std::string>& new_tree,
                                          const std::map<std::string, std::string>& now,
                                          const std::string& except) {
  auto installed = [&](const std::string& path) {
    if (path == except) return false;
    for (const char* folder : {"/uno/", "/due/", "/dati/"})
      if (path.find(folder) != std::string::npos) return true;
    return false;
  };
  auto content_of = [](const std::map<std::string, std::string>& tree, const std::string& path) {
    auto found = tree.find(path);
    return found == tree.end() ? std::optional<std::string>() : found->second;
  };
  std::set<std::string> paths;
  for (const auto* tree : {&old_tree, &new_tree})
    for (const auto& entry : *tree)
      if (installed(entry.first)) paths.insert(entry.first);
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    const std::optional<std::string> old_content = content_of(old_tree, path);
    const std::optional<std::string> new_content = content_of(new_tree, path);
    const std::optional<std::string> content = content_of(now, path);
    if (path.ends_with(kFileCartellaAggiornata)) {
      if (old_content && !content) names.push_back(path);
      continue;
    }
    if (content ? content != old_content && content != new_content : old_content.has_value())
      names.push_back(path);
  }
  return names;
}

// A failure at each step of an installation into two folders and the
// database folder (each journal line, each file set aside, each new file
// renamed into place, the database step, the commit), returned as an error
// or killing the run: the failed run's undo, or else the next run's
// recovery with the server out of reach, leaves every folder all old or all
// new, never a mix; and the run after it installs. At every step, and
// after a recovery killed itself, each file's name holds the file of one
// release or the other, whole; on a volume without hard links only the
// end state is asked for, as a file is moved to its backup there before the
// new one comes.
TEST_F(InstallationTest, AFailureAtAnyStepLeavesAllOldOrAllNew) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  WriteFile(dir_.Sub("dati/strutox.dat"), "vecchio s");
  const std::string database = dir_.Sub("dati/vuvidedi.MDB");
  const std::map<std::string, std::string> old_tree = Tree(dir_.Path());
  ASSERT_TRUE(Install(installation_));
  const std::map<std::string, std::string> new_tree = Tree(dir_.Path());
  const std::string new_index = Sqlite(database, "PRAGMA index_info(prod);");
  ASSERT_EQ(new_index, "0|1|PRODOTTO\n1|0|SIGLA\n");
  ASSERT_FALSE(Differences(old_tree, new_tree, database).empty());

  const struct Variant {
    const char* name;
    bool kill;
    bool links;
  } variants[] = {
      {"error", false, true}, {"killed", true, true}, {"killed without links", true, false}};
  for (const Variant& variant : variants) {
    const bool kill = variant.kill;
    int steps = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(variant.name + std::string(" at step ") + std::to_string(n));
      PutTree(dir_.Path(), old_tree);
      log_.lines.clear();
      DyingFiles dying(files_);
      dying.links = variant.links;
      FaultAt fault(n, kill ? &dying : nullptr);
      if (variant.links) fault.at_fault = [&] {
        EXPECT_EQ(NamesOfNoRelease(old_tree, new_tree, Tree(dir_.Path()), database),
                  std::vector<std::string>{});
      };
      RunWaits waits = DefaultRunWaits();
      Installation installation(RunContext{settings_, log_, toolkit_, dying, run_, waits, fault},
                                in_use_, database_, signatures_);
      bool installed = false;
      try {
        installed = installation.FaAggiornamenti(Plan(), {}).kind == InstallationResult::Kind::kInstalled;
      } catch (const RunError&) {
      }
      if (!fault.hit) {
        EXPECT_TRUE(installed);
        steps = n - 1;
        break;
      }
      const bool database_done = Sqlite(database, "PRAGMA index_info(prod);") == new_index;
      if (!kill && !installed && !database_done) {
        // The run's own undo: nothing of the new release, nothing pending.
        EXPECT_EQ(Differences(old_tree, Tree(dir_.Path()), database), std::vector<std::string>{});
        EXPECT_FALSE(DatabasePending());
      }
      if (kill) {
        // The next run is itself killed once during its recovery.
        DyingFiles again(files_);
        again.lives = 1;
        RecoverAtStart(again, log_, {"C:\\uno\\", "C:\\due\\"}, "C:\\dati\\");
        if (variant.links) {
          EXPECT_EQ(NamesOfNoRelease(old_tree, new_tree, Tree(dir_.Path()), database),
                    std::vector<std::string>{});
        }
      }
      // The next run, before it asks the server anything.
      RecoverAtStart(files_, log_, {"C:\\uno\\", "C:\\due\\"}, "C:\\dati\\");
      const std::map<std::string, std::string> now = Tree(dir_.Path());
      const bool all_old = Differences(old_tree, now, database).empty();
      const bool all_new = Differences(new_tree, now, database, false).empty();
      EXPECT_TRUE(all_old || all_new) << ::testing::PrintToString(Differences(old_tree, now, database));
      if (all_new) {
        EXPECT_TRUE(database_done);
      } else if (!database_done) {
        EXPECT_EQ(now.at(database), old_tree.at(database));
      }
      for (const auto& [path, content] : now)
        EXPECT_EQ(path.find(kSuffissoRiserva), std::string::npos) << path;
      // The run after it installs (every few cases: each costs a whole
      // installation).
      if (n % 6 != 0) continue;
      ASSERT_TRUE(Install(installation_));
      EXPECT_EQ(Differences(new_tree, Tree(dir_.Path()), database), std::vector<std::string>{});
      EXPECT_FALSE(DatabasePending());
    }
    // Two folders of three files and their records, the database folder's
    // three files, its record and the mark beside the database.
    EXPECT_GT(steps, 40);
  }
}

// A database step that fails (the table its index is built on replaced by a
// view) puts back every file of both folders and of the database folder,
// and names each in the log; the run fails, nothing pending. Repaired, the
// next run installs everything.
TEST_F(InstallationTest, AFailedDatabaseStepPutsEveryFileBack) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  WriteFile(dir_.Sub("dati/strutox.dat"), "vecchio s");
  const std::string database = dir_.Sub("dati/vuvidedi.MDB");
  Sqlite(database,
         "DROP TABLE ARTICOLI_TEMP; CREATE TABLE T (SIGLA CHAR(3), PRODOTTO CHAR(16));"
         " CREATE VIEW ARTICOLI_TEMP AS SELECT * FROM T;");
  const std::map<std::string, std::string> before = Tree(dir_.Path());
  EXPECT_THROW(Install(installation_), RunError);
  EXPECT_EQ(Differences(before, Tree(dir_.Path()), database), std::vector<std::string>{});
  EXPECT_FALSE(DatabasePending());
  for (const char* restored :
       {"C:\\uno\\VUVidedi.exe", "C:\\uno\\RoDudaZu.exe", "C:\\due\\VUVidedi.exe",
        "C:\\due\\RoDudaZu.exe", "C:\\dati\\strutox.dat"})
    EXPECT_NE(std::find(log_.lines.begin(), log_.lines.end(), std::string("Ripristinato: ") + restored),
              log_.lines.end())
        << restored;
  for (const char* removed : {"C:\\uno\\_qdLuLir.exe", "C:\\dati\\TABELIX.DAT"})
    EXPECT_NE(std::find(log_.lines.begin(), log_.lines.end(), std::string("Rimosso: ") + removed),
              log_.lines.end())
        << removed;

  Sqlite(database, "DROP VIEW ARTICOLI_TEMP; ALTER TABLE T RENAME TO ARTICOLI_TEMP;");
  ASSERT_TRUE(Install(installation_));
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("dati/strutox.dat")), "s");
  EXPECT_EQ(Sqlite(database, "PRAGMA index_info(prod);"), "0|1|PRODOTTO\n1|0|SIGLA\n");
}

// A database that its step cannot open is found before any file is touched.
TEST_F(InstallationTest, ADatabaseThatCannotBeOpenedIsFoundBeforeAnythingIsReplaced) {
  found_.CartelleProg = {"C:\\uno\\", ""};
  const std::map<std::string, std::string> before = Tree(dir_.Path());
  settings_.NomeDb = "manca.MDB";
  EXPECT_THROW(Install(installation_), RunError);
  EXPECT_EQ(Differences(before, Tree(dir_.Path()), ""), std::vector<std::string>{});
  EXPECT_EQ(std::find(log_.lines.begin(), log_.lines.end(), "Copia eseguibili in corso"),
            log_.lines.end());
}

// A killed installation whose folders another run holds is left to a later
// run; the run that takes the folders for its installation brings them
// back first, naming each file, and then installs.
TEST_F(InstallationTest, AKilledInstallationIsRecoveredWhenTheFoldersAreTaken) {
  found_.CartelleProg = {"C:\\uno\\", "C:\\due\\", ""};
  DyingFiles dying(files_);
  FaultAt fault(32, &dying);
  RunWaits waits = DefaultRunWaits();
  Installation killed(RunContext{settings_, log_, toolkit_, dying, run_, waits, fault}, in_use_,
                      database_, signatures_);
  EXPECT_THROW(killed.FaAggiornamenti(Plan(), {}), RunError);
  ASSERT_TRUE(fault.hit);
  auto leftovers = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path()))
      count += entry.path().string().ends_with(kSuffissoRiserva);
    return count;
  };
  ASSERT_GT(leftovers(), 2);
  const auto mixed = Tree(dir_.Path());

  {
    auto other = files_.Lock("C:\\due\\" + std::string(kFileBlocco), 0);
    log_.lines.clear();
    RecoverAtStart(files_, log_, {"C:\\uno\\", "C:\\due\\"}, "C:\\dati\\");
    EXPECT_EQ(Tree(dir_.Path()), mixed);
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines.back().rfind("Installazione interrotta lasciata a un'altra esecuzione: C:\\dati\\qdLuLir-giornale.", 0), 0u)
        << log_.lines.back();
  }
  log_.lines.clear();
  ASSERT_TRUE(Install(installation_));
  auto found = std::find_if(log_.lines.begin(), log_.lines.end(), [](const std::string& line) {
    return line.rfind("Installazione interrotta trovata: ", 0) == 0;
  });
  ASSERT_NE(found, log_.lines.end());
  // Newest first: the folder it was killed in (every step of it told
  // before the first was taken: RoDudaZu.exe was set aside, not yet
  // replaced), then the one before.
  EXPECT_EQ(*++found, "Ripristinato: C:\\due\\RoDudaZu.exe");
  EXPECT_EQ(*++found, "Rimosso: C:\\due\\_qdLuLir.exe");
  auto due = std::find(found, log_.lines.end(), "Ripristinato: C:\\due\\VUVidedi.exe");
  EXPECT_NE(std::find(due, log_.lines.end(), "Ripristinato: C:\\uno\\VUVidedi.exe"), log_.lines.end());
  EXPECT_EQ(ReadFile(dir_.Sub("uno/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_EQ(ReadFile(dir_.Sub("due/VUVidedi.exe")), "nuovo VUVidedi");
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace qd
