#include "update/download.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/curl_http.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_library.h"
#include "platform/posix/posix_signatures.h"
#include "platform/posix/posix_version.h"
#include "update/run_waits.h"
#include "update/transfer.h"
#include "platform/run_error.h"
#include "platform/text.h"
#include "support_lib/fakes.h"
#include "support_lib/forwarding_files.h"
#include "support_lib/http_server.h"
#include "support_lib/signing.h"
#include "support_lib/stored_zip.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::ClosedLoopbackPort;
using testing::FakeClock;
using testing::FakeToolkit;
using testing::LoopbackHttpServer;
using testing::MakeDirs;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::RemoveTree;
using testing::StoredZip;
using testing::TempDir;
using testing::WriteFile;

// The process as the stage sees it: the profile folder, the package address
// and the program's folder.
class TestProcess final : public Process {
 public:
  std::map<std::string, std::string> environment;
  std::string CommandLine() override { return {}; }
  std::string Environment(const std::string& name) override {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  }
  std::string ExecutableFolder() override { return "C:\\tool"; }
  std::string ExecutableName() override { return "qdLuLir"; }
  [[noreturn]] void EndProcess(int status) override { throw testing::ProcessEnded{status}; }
};

const std::string kStamp = "20261271059";  // FakeClock: 7 December 2026 10:05:09
// With a key: the package downloaded for the office folder, and left there.
constexpr char kFromServerForTheOffice[] =
    "Pacchetto da: server, per la cartella dell'ufficio; byte dal server: ";
constexpr char kLeftInTheOffice[] =
    "Pacchetto lasciato nella cartella dell'ufficio: C:\\dati\\qdLuLir-ufficio\\VUVidedi.zip";

class DownloadTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  static void SetUpTestSuite() {
    setenv("no_proxy", "127.0.0.1", 1);  // loopback never through a proxy
    served_ = new TempDir;
    WriteFile(served_->Sub("pkg.zip"), Package());
    WriteFile(served_->Sub("notzip.zip"), "<html><body>Manutenzione in corso</body></html>\n");
    // The same archive with one byte of the last entry's data changed: its
    // CRC no longer matches.
    std::string corrupt = Package();
    corrupt[corrupt.find(std::string(70000, 'T')) + 100] = 'X';
    WriteFile(served_->Sub("corrupt.zip"), corrupt);
    // Long enough to be stopped in the middle when served slowly.
    WriteFile(served_->Sub("long.zip"), std::string(2 << 20, 'B'));
    server_ = new LoopbackHttpServer(served_->Path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
  }
  static std::string Package() {
    static const std::string package = StoredZip({
        {"VUVidedi.exe", ReadFile(std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/version64.exe")},
        {"STRUTOX.DAT", "struttura\r\n"},
        {"TABELIX.DAT", std::string(70000, 'T')},
    });
    return package;
  }

  DownloadTest()
      : DriveSandbox("C=c"), versions_(files_),
        unzip_environment_(files_, process_, loader_, code_page_) {
    MakeDirs(dir_.Sub("c/Users/tester"));
    // The unzip library of this build, in the program's folder.
    const std::string library = std::string(QDLULIR_BIN_DIR) + "/vbuzip10.so";
    if (NativeExists(library)) {
      WriteFile(dir_.Sub("c/tool/vbuzip10.so"), ReadFile(library));
    } else {
      ADD_FAILURE() << "the unzip library is not built: " << library;
    }
    process_.environment["USERPROFILE"] = "C:\\Users\\tester";
    // One installation, older than the package.
    WriteFile(dir_.Sub("c/app/VUVidedi.exe"), "MZ vecchio");
    MakeDirs(dir_.Sub("c/dati"));
    found_.CartelleProg = {"C:\\app", ""};
    settings_.PathDb = "C:\\dati";
  }

  Download MakeStage() { return MakeStage(signature_); }
  Download MakeStage(PackageSignature& signature, Files& files) {
    const RunContext run{settings_, log_, toolkit_, files, *run_, RunWaitsFrom(process_),
                         checkpoints_};
    return Download(run,
                    DownloadTools{process_, clock_, http_, versions_, unzip_environment_, signature},
                    *folder_);
  }
  Download MakeStage(PackageSignature& signature) { return MakeStage(signature, files_); }
  // One run of the stage: true when it obtained the package.
  bool RunStage(Download stage) {
    result_ = stage.ScaricaAggiornamenti(found_);
    return result_.kind == DownloadResult::Kind::kObtained;
  }
  bool Run(const std::string& url) {
    process_.environment[kUpdateUrlVariable] = url;
    return RunStage(MakeStage());
  }
  // A fresh run folder and result for the next run; the last run's folder
  // is let go.
  void NewRun() {
    folder_ = std::make_unique<qd::RunFolder>(files_, toolkit_, log_);
    result_ = {};
  }
  bool NotAvailable(DownloadResult::Cause cause) const {
    return result_.kind == DownloadResult::Kind::kNotAvailable && result_.cause == cause;
  }
  bool Is(DownloadResult::Kind kind) const { return result_.kind == kind; }
  // Names in a native folder, sorted.
  static std::vector<std::string> Listing(const std::string& native_folder) {
    std::vector<std::string> names;
    DriveTable table = DriveTable::Parse("C=/");
    PosixFiles files(table);
    auto listing = files.List(native_folder + "/*", kAttrHidden | kAttrDirectory);
    DirEntry entry;
    while (listing->Next(entry))
      if (entry.name != "." && entry.name != ".." && entry.name != kFileBloccoEsecuzione)
        names.push_back(entry.name);
    return names;
  }
  std::string RunFolder() const { return dir_.Sub("c/Users/tester/QDtemp/" + kStamp); }
  std::string OfficeFolder() const { return dir_.Sub("c/dati/qdLuLir-ufficio"); }
  std::string RememberedFile() const {
    return dir_.Sub("c/Users/tester/QDtemp/qdLuLir-pacchetto.txt");
  }
  // The installation as a run that installed the package leaves it.
  void InstallPackage() {
    WriteFile(dir_.Sub("c/app/VUVidedi.exe"),
              ReadFile(std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/version64.exe"));
    WriteFile(dir_.Sub("c/dati/STRUTOX.DAT"), "struttura\r\n");
    WriteFile(dir_.Sub("c/dati/TABELIX.DAT"), std::string(70000, 'T'));
  }
  // A new run of the stage: fresh state and log, the same profile.
  bool RunAgain(const std::string& url) {
    // The earlier runs' folders stay theirs (their locks held), so each run
    // gets a fresh name beside them.
    earlier_runs_.push_back(std::move(folder_));
    // An ended run's folder goes with its package, which the kept package
    // may share its bytes with: the kept one then has one name again.
    std::error_code none;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir_.Sub("c/Users/tester/QDtemp"), none))
      if (entry.is_directory()) std::filesystem::remove(entry.path() / "VUVidedi.zip");
    NewRun();
    log_.lines.clear();
    toolkit_.boxes.clear();
    return Run(url);
  }
  // A fresh run of a package the stage refuses after its transfer: the
  // stage's false result and the log line that gives the cause.
  // With `signature`, the package verified before it was refused.
  std::string RefusedPackageCause(const std::string& route,
                                  PackageSignature* signature = nullptr) {
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    RemoveTree(OfficeFolder());
    NewRun();
    log_.lines.clear();
    process_.environment[kUpdateUrlVariable] = server_->Url(route);
    EXPECT_FALSE(RunStage(MakeStage(signature ? *signature : signature_)));
    EXPECT_TRUE(NotAvailable(DownloadResult::Cause::kRefused));
    // With a key the run downloads for the office folder, and leaves the
    // package there once it verified.
    if (log_.lines.size() != (signature ? 9u : 5u)) {
      ADD_FAILURE() << "log of " << log_.lines.size() << " lines";
      return "";
    }
    EXPECT_EQ(log_.lines[3], "Scarico riuscito ");
    if (signature) {
      EXPECT_EQ(log_.lines[4].rfind(kFromServerForTheOffice, 0), 0u) << log_.lines[4];
      EXPECT_EQ(log_.lines[6], "Firma verificata");
      EXPECT_EQ(log_.lines[7], kLeftInTheOffice);
    }
    return log_.lines.back();
  }
  std::vector<std::string> ExpectedLog(const std::string& url, const std::string& run_folder) {
    return {"Scarica aggiornamenti", "Scarica da: " + url,
            "Scarica a: " + run_folder + "\\VUVidedi.zip"};
  }

  static TempDir* served_;
  static LoopbackHttpServer* server_;

  PosixVersionInfo versions_;
  TestProcess process_;
  FakeClock clock_;
  FakeToolkit toolkit_;
  MemoryLog log_;
  std::vector<std::unique_ptr<qd::RunFolder>> earlier_runs_;
  Installations found_;
  Settings settings_;
  // The run's state (its exit button), fresh for a run that presses it.
  std::unique_ptr<RunState> run_ = std::make_unique<RunState>();
  // The checkpoints the run reached, each with whether the package's data
  // file was unpacked by then.
  struct RecordedCheckpoints final : Checkpoints {
    explicit RecordedCheckpoints(const TempDir& dir) : dir(dir) {}
    void Reached(Checkpoint point) override {
      const bool unpacked =
          NativeExists(dir.Sub("c/Users/tester/QDtemp/" + kStamp + "/TABELIX.DAT"));
      reached.push_back(std::string(point == Checkpoint::kBeforeUnpacking ? "before" : "after") +
                        (unpacked ? ", unpacked" : ", nothing unpacked"));
    }
    const TempDir& dir;
    std::vector<std::string> reached;
  } checkpoints_{dir_};
  CurlHttp http_;
  PosixLibraryLoader loader_;
  PosixCodePage code_page_;
  UnzipEnvironment unzip_environment_;
  PosixSignatures signatures_;
  // No key unless a test gives one: packages are taken unsigned.
  PackageSignature signature_{http_, signatures_, ""};
  std::unique_ptr<qd::RunFolder> folder_ = std::make_unique<qd::RunFolder>(files_, toolkit_, log_);
  DownloadResult result_;
};

TempDir* DownloadTest::served_ = nullptr;
LoopbackHttpServer* DownloadTest::server_ = nullptr;

// The run passes its checkpoints on either side of the unpacking, once each,
// and only when a package got that far.
TEST_F(DownloadTest, TheCheckpointsComeBeforeAndAfterTheUnpacking) {
  struct Case {
    const char* route;
    std::vector<std::string> reached;
  } cases[] = {
      {"/pkg.zip", {"before, nothing unpacked", "after, unpacked"}},
      {"/notzip.zip", {"before, nothing unpacked", "after, nothing unpacked"}},
      {"/trvcont/VUVidedi.zip", {}},  // not on the server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    NewRun();
    checkpoints_.reached.clear();
    Run(server_->Url(c.route));
    EXPECT_EQ(checkpoints_.reached, c.reached);
  }
}

TEST_F(DownloadTest, GoodPackageIsStoredUnpackedAndItsVersionRead) {
  const std::string url = server_->Url("/pkg.zip");
  ASSERT_TRUE(Run(url));

  const std::string windows_folder = "C:\\Users\\tester\\QDtemp\\" + kStamp;
  EXPECT_EQ(folder_->Path(), windows_folder);
  std::vector<std::string> expected = ExpectedLog(url, windows_folder);
  expected.push_back("Scarico riuscito ");
  // The installed program carries no version: nothing to compare.
  expected.push_back("Versioni non confrontabili: C:\\app\\VUVidedi.exe senza versione");
  expected.push_back("Aggiornamento necessario: C:\\app\\VUVidedi.exe diverso dal pacchetto");
  EXPECT_EQ(log_.lines, expected);
  EXPECT_EQ(Listing(RunFolder()),
            (std::vector<std::string>{"STRUTOX.DAT", "TABELIX.DAT", "VUVidedi.exe", "VUVidedi.zip"}));
  EXPECT_TRUE(ReadFile(RunFolder() + "/VUVidedi.zip") == Package());
  EXPECT_EQ(ReadFile(RunFolder() + "/TABELIX.DAT"), std::string(70000, 'T'));
  EXPECT_EQ(result_.plan.version, "1.0.0.12");
  EXPECT_TRUE(Is(DownloadResult::Kind::kObtained));
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(toolkit_.pointer, kPointerHourglass);
}

// The life of the remembered package: written after a download, sent back
// as conditions, a 304 with matching installations ends as not needed
// without the body; any difference fetches the package after all.
TEST_F(DownloadTest, UnchangedPackageAndCurrentInstallationsAreNotNeeded) {
  const std::string url = server_->Url("/pkg.zip");
  ASSERT_TRUE(Run(url));
  ASSERT_TRUE(NativeExists(RememberedFile()));
  const std::string remembered = ReadFile(RememberedFile());
  EXPECT_NE(remembered.find("file=11 "), std::string::npos) << remembered;  // STRUTOX.DAT
  InstallPackage();

  // Unchanged on the server, the same in the installations: nothing fetched.
  EXPECT_FALSE(RunAgain(url));
  EXPECT_TRUE(Is(DownloadResult::Kind::kNotNeeded));
  EXPECT_EQ(result_.plan.version, "1.0.0.12");
  const std::string run_folder = "C:\\Users\\tester\\QDtemp\\" + kStamp + "_2";
  ASSERT_EQ(log_.lines.size(), 6u);
  EXPECT_EQ(log_.lines[3].rfind("Richiesta condizionata: If-None-Match \"", 0), 0u) << log_.lines[3];
  EXPECT_NE(log_.lines[3].find(", If-Modified-Since "), std::string::npos) << log_.lines[3];
  EXPECT_EQ(log_.lines[4], "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato");
  EXPECT_EQ(log_.lines[5], "Aggiornamento non necessario: risposta 304, pacchetto non scaricato; 3 "
                           "file installati uguali all'elenco del pacchetto (dimensione e CRC-32); "
                           "versione 1.0.0.12");
  EXPECT_TRUE(Listing(RunFolder() + "_2").empty());
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(ReadFile(RememberedFile()), remembered);

  // One installed file differs from the list: the whole package after all,
  // and the comparison after the download finds the difference.
  WriteFile(dir_.Sub("c/dati/TABELIX.DAT"), std::string(70000, 'U'));
  EXPECT_TRUE(RunAgain(url));
  EXPECT_EQ(log_.lines[4], "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato");
  EXPECT_EQ(log_.lines[5].rfind("Installazioni diverse dall'elenco ricordato: C:\\dati\\TABELIX.DAT "
                                "diverso (70000 byte, CRC ", 0), 0u) << log_.lines[5];
  EXPECT_EQ(log_.lines[6], "Scarico riuscito ");
  EXPECT_EQ(log_.lines[7], "Aggiornamento necessario: C:\\dati\\TABELIX.DAT diverso dal pacchetto");
  EXPECT_EQ(log_.lines.size(), 8u);
  EXPECT_TRUE(ReadFile(RunFolder() + "_3/VUVidedi.zip") == Package());

  // A missing installed file is a difference too.
  InstallPackage();
  std::remove(dir_.Sub("c/app/VUVidedi.exe").c_str());
  EXPECT_TRUE(RunAgain(url));
  EXPECT_EQ(log_.lines[5], "Installazioni diverse dall'elenco ricordato: C:\\app\\VUVidedi.exe "
                           "non c'è; scarico completo");
}

// Installed files whose size and time of last write are still those
// recorded when they were last found equal to the package (by the
// installation, or by a 304 that read them) are not read again; any change
// of either, or a record that is not sound, reads them.
TEST_F(DownloadTest, InstalledFilesUnchangedSinceTheirLastCheckAreNotReadAgain) {
  const std::string url = server_->Url("/pkg.zip");
  const std::string record = dir_.Sub("c/Users/tester/QDtemp/qdLuLir-installazioni.txt");
  const std::string read_all = "Aggiornamento non necessario: risposta 304, pacchetto non scaricato; 3 "
                               "file installati uguali all'elenco del pacchetto (dimensione e CRC-32); "
                               "versione 1.0.0.12";
  const std::string by_record =
      read_all + "; 3 riconosciuti da dimensione e data di modifica, come alla verifica precedente";
  process_.environment[kUpdateUrlVariable] = url;
  {
    ASSERT_TRUE(RunStage(MakeStage()));
    InstallPackage();  // as the installation leaves it
    ProfileRecords(files_, log_, result_.plan.source).RecordInstallation(result_.plan);
  }
  ASSERT_TRUE(NativeExists(record));
  EXPECT_FALSE(RunAgain(url));
  ASSERT_EQ(log_.lines.size(), 6u);
  EXPECT_EQ(log_.lines[5], by_record);

  // Each change makes the 304 read the files again, and a run that found
  // them equal records them anew for the next.
  auto touch = [](const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    bool equal;         // the installed files still hold the package
    std::string first;  // the outcome's line of the first run after the change
  } cases[] = {
      {"a file's time of last write changed",
       [&] { touch(dir_.Sub("c/dati/STRUTOX.DAT"), 1000000000); }, true,
       read_all + "; 2 riconosciuti da dimensione e data di modifica, come alla verifica precedente"},
      {"a record that is not sound", [&] { WriteFile(record, "qdLuLir installazioni verificate 1\r\n"); },
       true, read_all},
      {"a file rewritten with other bytes of the same size",
       [&] {
         WriteFile(dir_.Sub("c/dati/TABELIX.DAT"), std::string(70000, 'U'));
         touch(dir_.Sub("c/dati/TABELIX.DAT"), 1100000000);
       },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(RunAgain(url), !c.equal);
    if (!c.equal) {
      EXPECT_EQ(log_.lines[5].rfind("Installazioni diverse dall'elenco ricordato: C:\\dati\\TABELIX.DAT", 0),
                0u) << log_.lines[5];
      continue;
    }
    ASSERT_EQ(log_.lines.size(), 6u);
    EXPECT_EQ(log_.lines[5], c.first);
    EXPECT_FALSE(RunAgain(url));
    ASSERT_EQ(log_.lines.size(), 6u);
    EXPECT_EQ(log_.lines[5], by_record);
  }
}

// An installation of this profile that copied files and did not end its
// database step: installations that match the package are not "not needed"
// until a whole update has run the database step.
TEST_F(DownloadTest, AnUnfinishedDatabaseStepMakesTheNextRunAWholeUpdate) {
  const std::string url = server_->Url("/pkg.zip");
  ASSERT_TRUE(Run(url));
  InstallPackage();
  const std::string pending = dir_.Sub("c/Users/tester/QDtemp/qdLuLir-database-in-sospeso.txt");
  WriteFile(pending, "");

  EXPECT_TRUE(RunAgain(url));
  std::vector<std::string> expected =
      ExpectedLog(url, "C:\\Users\\tester\\QDtemp\\" + kStamp + "_2");
  expected.push_back("Aggiornamento necessario: l'ultimo aggiornamento non ha concluso la "
                     "verifica del database; scarico completo");
  // The package kept by the first run is asked for by ranges, which this
  // server ignores: its answer is the whole download.
  expected.push_back("Scarico completo: il server ha inviato il pacchetto intero (200) a una "
                     "richiesta per intervalli");
  expected.push_back("Byte scaricati: " + std::to_string(Package().size()) +
                     ", riutilizzati dal pacchetto conservato: 0");
  expected.push_back("Scarico riuscito ");
  EXPECT_EQ(log_.lines, expected);
  EXPECT_TRUE(Is(DownloadResult::Kind::kObtained));
  EXPECT_EQ(Listing(RunFolder() + "_2"),
            (std::vector<std::string>{"STRUTOX.DAT", "TABELIX.DAT", "VUVidedi.exe", "VUVidedi.zip"}));
  // The download stage leaves the mark to the installation.
  EXPECT_TRUE(NativeExists(pending));

  // Without the mark the same installations end the run as not needed.
  std::remove(pending.c_str());
  EXPECT_FALSE(RunAgain(url));
  EXPECT_EQ(log_.lines[4], "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato");
}

// Without a usable remembered package the body is always fetched; the
// comparison after the download still finds an installation that is current.
TEST_F(DownloadTest, WithoutARememberedPackageTheComparisonAfterTheDownloadDecides) {
  InstallPackage();
  struct Case {
    std::string what;
    std::string remembered;  // "" for none
    std::string route;
    std::string log_line;  // after "Scarica a: ", "" for none
  } cases[] = {
      {"no remembered file, a server without validators", "", "/pkg.zip?validators=none", ""},
      {"a damaged remembered file", "qdLuLir pacchetto ricordato 1\r\nurl=", "/pkg.zip",
       "Pacchetto ricordato ignorato: manca la riga di controllo - "
       "C:\\Users\\tester\\QDtemp\\qdLuLir-pacchetto.txt"},
      {"remembered for another address",
       FormatRemembered(RememberedPackage{"http://altro/VUVidedi.zip", {"\"x\"", ""},
                                          {{"VUVidedi.exe", 1, 2, ""}}, ""}),
       "/pkg.zip",
       "Pacchetto ricordato ignorato: riguarda un altro indirizzo (http://altro/VUVidedi.zip) - "
       "C:\\Users\\tester\\QDtemp\\qdLuLir-pacchetto.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    if (!c.remembered.empty()) WriteFile(RememberedFile(), c.remembered);
    const std::string url = server_->Url(c.route);
    EXPECT_FALSE(RunAgain(url));
    EXPECT_TRUE(Is(DownloadResult::Kind::kNotNeeded));
    std::vector<std::string> expected = ExpectedLog(url, "C:\\Users\\tester\\QDtemp\\" + kStamp);
    if (!c.log_line.empty()) expected.push_back(c.log_line);
    expected.push_back("Scarico riuscito ");
    if (c.route.find("validators=none") != std::string::npos)
      expected.push_back("Il server non indica ETag né Last-Modified: il prossimo controllo riscaricherà il pacchetto");
    expected.push_back("Aggiornamento non necessario: confronto dopo il download; 3 file "
                       "installati uguali byte per byte a quelli del pacchetto; versione 1.0.0.12");
    EXPECT_EQ(log_.lines, expected);
    // What the server said is remembered only when it said something.
    EXPECT_EQ(NativeExists(RememberedFile()), c.route.find("validators=none") == std::string::npos);
  }
}

// Every way the package can fail to arrive: the same box, no package, no
// partial file, the stage's false result with the flag set.
TEST_F(DownloadTest, FailedTransfersShowTheDownloadErrorAndLeaveNoPackage) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  // Each logs its cause after "Scarica a: ".
  struct Case {
    std::string what;
    std::string url;
    std::string cause;
  } cases[] = {
      {"server unreachable", closed + "/trvcont/VUVidedi.zip",
       "Trasferimento non riuscito da " + closed + "/trvcont/VUVidedi.zip: "},
      {"404", server_->Url("/trvcont/VUVidedi.zip"), "il server ha risposto con lo stato 404"},
      {"500", server_->Url("/status/500"), "il server ha risposto con lo stato 500"},
      {"404 after a redirect", server_->Url("/redirect?to=/status/404"),
       "il server ha risposto con lo stato 404"},
      {"redirect to a file", server_->Url("/redirect?to=file:///etc/hostname"),
       "Trasferimento non riuscito da " + server_->Url("/redirect?to=file:///etc/hostname") +
           ": "},
      {"connection cut in the middle", server_->Url("/cut/pkg.zip"),
       "Trasferimento non riuscito da " + server_->Url("/cut/pkg.zip") + ": "},
  };
  int profile = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh profile and window state per case.
    std::string user = "u" + std::to_string(++profile);
    MakeDirs(dir_.Sub("c/" + user));
    process_.environment["USERPROFILE"] = "C:\\" + user;
    NewRun();
    log_.lines.clear();
    toolkit_.boxes.clear();

    EXPECT_FALSE(Run(c.url));
    EXPECT_TRUE(NotAvailable(DownloadResult::Cause::kTransfer));
    std::vector<std::string> expected = ExpectedLog(c.url, "C:\\" + user + "\\QDtemp\\" + kStamp);
    ASSERT_EQ(log_.lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(log_.lines.begin(), log_.lines.end() - 1), expected);
    // The cause, with libcurl's own words after a transport failure.
    const std::string& last = log_.lines.back();
    const std::string prefix = "Scarico non riuscito: " + c.cause;
    EXPECT_EQ(last.rfind(prefix, 0), 0u) << last;
    EXPECT_TRUE(last.size() > prefix.size() || prefix.back() != ' ') << last;
    ASSERT_EQ(toolkit_.boxes.size(), 1u);
    EXPECT_EQ(toolkit_.boxes[0].text,
              "Errore durante il download. Verificare che il collegamento ad internet sia "
              "funzionante");
    EXPECT_EQ(toolkit_.boxes[0].style, kMsgOkOnly);
    EXPECT_EQ(toolkit_.boxes[0].title, "");
    EXPECT_TRUE(Listing(dir_.Sub("c/" + user + "/QDtemp/" + kStamp)).empty());
    EXPECT_EQ(result_.plan.version, "");
  }
}

// No package and no message: a blank address, or an empty body.
TEST_F(DownloadTest, BlankUrlAndEmptyBodyGiveNotAvailableWithoutMessage) {
  for (const std::string& url : {std::string("   "), server_->Url("/empty")}) {
    SCOPED_TRACE("url '" + url + "'");
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    NewRun();
    log_.lines.clear();
    toolkit_.pointer = kPointerDefault;

    EXPECT_FALSE(Run(url));
    EXPECT_TRUE(NotAvailable(DownloadResult::Cause::kTransfer));
    std::vector<std::string> expected = ExpectedLog(url, "C:\\Users\\tester\\QDtemp\\" + kStamp);
    if (!IsBlank(url)) expected.push_back("Scarico non riuscito: il server ha risposto senza contenuto");
    EXPECT_EQ(log_.lines, expected);
    EXPECT_TRUE(toolkit_.boxes.empty());
    EXPECT_TRUE(Listing(RunFolder()).empty());
    EXPECT_EQ(toolkit_.pointer, kPointerHourglass);
  }
}

TEST_F(DownloadTest, HttpFileReplacesOrRemovesTheTargetFile) {
  struct Case {
    std::string what;
    std::string route;
    bool file_left;
    std::string content;
  } cases[] = {
      {"a body replaces the old file", "/pkg.zip", true, Package()},
      {"an empty body removes the stale file", "/empty", false, ""},
      {"an error status leaves the old file alone", "/status/500", true, "stale"},
  };
  MakeDirs(dir_.Sub("c/dl"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_.Sub("c/dl/VUVidedi.zip"), "stale");
    Transfer(toolkit_, files_, http_, log_, run_->exit).HttpFile(server_->Url(c.route), "C:\\dl\\VUVidedi.zip");
    ASSERT_EQ(NativeExists(dir_.Sub("c/dl/VUVidedi.zip")), c.file_left);
    if (c.file_left) {
      EXPECT_TRUE(ReadFile(dir_.Sub("c/dl/VUVidedi.zip")) == c.content);
    }
    EXPECT_FALSE(NativeExists(dir_.Sub("c/dl/VUVidedi.zip.part")));
  }
}

// A package that cannot be unpacked is not counted as an update.
// With a key, a signed package is unpacked from a sealed copy, and the
// library's message still names the package file.
TEST_F(DownloadTest, PackageThatCannotBeUnpackedIsNotAnUpdate) {
  const std::string key = testing::MakeSigningKey(served_->Path(), "vendor");
  testing::SignFile(served_->Path(), "vendor", "notzip.zip");
  PackageSignature keyed(http_, signatures_, key);
  for (const char* route : {"/notzip.zip", "/corrupt.zip", "/notzip.zip signed"}) {
    SCOPED_TRACE(route);
    const std::string name(route);
    const bool signed_ = name.find(" signed") != std::string::npos;
    const std::string cause =
        RefusedPackageCause(name.substr(0, name.find(' ')), signed_ ? &keyed : nullptr);
    EXPECT_EQ(cause.rfind("Pacchetto non estratto: ", 0), 0u) << cause;
    EXPECT_EQ(cause.find("/proc/"), std::string::npos) << cause;
    // The library's message names the package in drive form, never natively.
    if (name.rfind("/notzip.zip", 0) == 0) {
      EXPECT_NE(cause.find("(C:\\Users\\tester\\QDtemp\\" + kStamp + "\\VUVidedi.zip: "),
                std::string::npos)
          << cause;
    }
    EXPECT_EQ(cause.find(dir_.Path()), std::string::npos) << cause;
    EXPECT_TRUE(toolkit_.boxes.empty());
    EXPECT_EQ(result_.plan.version, "");
    EXPECT_EQ(folder_->Path(), "C:\\Users\\tester\\QDtemp\\" + kStamp);
  }
}

// The package must hold a plain VUVidedi.exe at its root, and no two
// entries that land on the name of one file the installation takes.
TEST_F(DownloadTest, PackageWithoutWhatTheInstallationNeedsIsNotAnUpdate) {
  const std::string exe = "MZ nuovo";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string problem;
  } cases[] = {
      {"empty archive", {}, "manca il file VUVidedi.exe nella cartella principale del pacchetto"},
      {"only a text file", {{"leggimi.txt", "note"}},
       "manca il file VUVidedi.exe nella cartella principale del pacchetto"},
      {"VUVidedi.exe a folder entry", {{"VUVidedi.exe/", ""}, {"leggimi.txt", "note"}},
       "manca il file VUVidedi.exe nella cartella principale del pacchetto"},
      {"VUVidedi.exe only in a folder", {{"nuovo/VUVidedi.exe", exe}},
       "manca il file VUVidedi.exe nella cartella principale del pacchetto"},
      {"a second VUVidedi.exe in a folder", {{"VUVidedi.exe", exe}, {"vecchie/VUVidedi.exe", "MZ"}},
       "le voci \"VUVidedi.exe\" e \"vecchie\\VUVidedi.exe\" finirebbero entrambe in "
       "VUVidedi.exe"},
      {"two data files differing in case", {{"VUVidedi.exe", exe}, {"strutox.dat", "a"},
                                             {"dati/STRUTOX.DAT", "b"}},
       "le voci \"strutox.dat\" e \"dati\\STRUTOX.DAT\" finirebbero entrambe in STRUTOX.DAT"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string route = "/bad" + std::to_string(++number) + ".zip";
    WriteFile(served_->Sub(route.substr(1)), StoredZip(c.entries));
    EXPECT_EQ(RefusedPackageCause(route), "Pacchetto non valido: " + c.problem);
    // Nothing was unpacked.
    EXPECT_EQ(Listing(RunFolder()), std::vector<std::string>{"VUVidedi.zip"});
    EXPECT_TRUE(toolkit_.boxes.empty());
  }
  // Other files may repeat a name: only what the installation takes counts.
  WriteFile(served_->Sub("dup.zip"), StoredZip({{"VUVidedi.exe", exe}, {"leggimi.txt", "a"},
                                                {"doc/leggimi.txt", "b"}}));
  RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
  EXPECT_TRUE(Run(server_->Url("/dup.zip")));
}

// A profile on a disk without room for the unpacked files (and the margin
// kept free) fails the stage with that cause, naming the folder: not a
// missing package.
TEST_F(DownloadTest, NoRoomToUnpackIsAnErrorNamingTheFolder) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A 32 MiB disk of its own for the profile: the package fits, the margin does not.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.Sub("c/Users/tester").c_str(), "tmpfs", 0, "size=32m") != 0)
      _exit(77);
    try {
      Run(server_->Url("/pkg.zip"));
      std::fprintf(stderr, "no error\n");
    } catch (const RunError& error) {
      const std::string expected = "Spazio insufficiente nella cartella C:\\Users\\tester\\QDtemp\\" +
                                   kStamp + " per estrarre il pacchetto (";
      std::fprintf(stderr, "%s\n", error.Describe().c_str());
      if (error.Number() == kErrDiskFull && error.Description().rfind(expected, 0) == 0 &&
          log_.lines.back() == "Scarico riuscito ")
        _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run folders that no live run holds are removed, hidden files and inner
// folders included; a live run's folder is kept and its name passed over;
// the new folder holds this run's lock until it is released.
TEST_F(DownloadTest, StaleRunFoldersGoAndLiveOnesAreKept) {
  const std::string base = dir_.Sub("c/Users/tester/QDtemp/");
  WriteFile(RunFolder() + "/VUVidedi.exe", "left by a killed run");
  WriteFile(RunFolder() + "/.nascosto", "hidden");
  WriteFile(RunFolder() + "/sub/.x", "inner");
  WriteFile(base + "2026111000_7/" + kFileBloccoEsecuzione, "");  // stale lock file
  WriteFile(base + "non-una-cartella-di-esecuzione/f", "kept");
  WriteFile(base + "2026121/" + kFileBloccoEsecuzione, "");
  // A live run (another profile's or this one's) holds its folder's lock.
  auto live = files_.Lock(
      "C:\\Users\\tester\\QDtemp\\2026121\\" + std::string(kFileBloccoEsecuzione), 0);
  ASSERT_TRUE(live);
  MakeDirs(RunFolder() + "_2");
  auto live_2 = files_.Lock(
      "C:\\Users\\tester\\QDtemp\\" + kStamp + "_2\\" + kFileBloccoEsecuzione, 0);
  ASSERT_TRUE(live_2);

  ASSERT_TRUE(Run(server_->Url("/pkg.zip")));
  EXPECT_EQ(folder_->Path(), "C:\\Users\\tester\\QDtemp\\" + kStamp);
  EXPECT_TRUE(ReadFile(RunFolder() + "/VUVidedi.zip") == Package());
  EXPECT_FALSE(NativeExists(RunFolder() + "/.nascosto"));
  EXPECT_FALSE(NativeExists(RunFolder() + "/sub"));
  EXPECT_FALSE(NativeExists(base + "2026111000_7"));
  EXPECT_TRUE(NativeExists(base + "non-una-cartella-di-esecuzione/f"));
  EXPECT_TRUE(NativeExists(base + "2026121/" + kFileBloccoEsecuzione));
  EXPECT_TRUE(NativeExists(RunFolder() + "_2"));
  // The run's own lock: held while the state keeps it, gone with it.
  const std::string own_lock = folder_->Path() + "\\" + kFileBloccoEsecuzione;
  EXPECT_TRUE(files_.LockHeld(own_lock));
  folder_.reset();
  EXPECT_FALSE(files_.LockHeld(own_lock));
  EXPECT_FALSE(NativeExists(RunFolder() + "/" + kFileBloccoEsecuzione));
  // The base folder's lock is released and gone once the folder is made.
  EXPECT_FALSE(NativeExists(base + kFileBlocco));
}

// The end of a run removes its folder whole: hidden files and inner folders
// too, its lock last; the folder that holds the run folders stays. A folder
// never made is nothing to remove.
TEST_F(DownloadTest, TheRunFolderGoesWholeAndItsParentStays) {
  folder_->Remove();
  EXPECT_TRUE(log_.lines.empty());
  ASSERT_TRUE(Run(server_->Url("/pkg.zip")));
  const std::string own_lock = folder_->Path() + "\\" + kFileBloccoEsecuzione;
  WriteFile(RunFolder() + "/.nascosto", "h");
  WriteFile(RunFolder() + "/sotto/.x", "h");
  ASSERT_TRUE(files_.LockHeld(own_lock));
  folder_->Remove();
  EXPECT_FALSE(NativeExists(RunFolder()));
  EXPECT_TRUE(NativeExists(dir_.Sub("c/Users/tester/QDtemp")));
  EXPECT_FALSE(files_.LockHeld(own_lock));
  // Nothing was left to say about it.
  EXPECT_EQ(log_.lines.back(), "Aggiornamento necessario: C:\\app\\VUVidedi.exe diverso dal pacchetto");
}

// A name taken when the creation runs (another run of this profile in the
// same second) moves on to the next suffix; the folder is this run's before
// PathTemp names it.
TEST_F(DownloadTest, TakenRunFolderNamesMoveOnToTheNextSuffix) {
  // Live folders: each holds its lock.
  std::vector<std::unique_ptr<FileLock>> live;
  for (const std::string suffix : {"", "_2", "_3"}) {
    MakeDirs(RunFolder() + suffix);
    live.push_back(files_.Lock(
        "C:\\Users\\tester\\QDtemp\\" + kStamp + suffix + "\\" + kFileBloccoEsecuzione, 0));
  }
  // A link at the next name is not entered either.
  ASSERT_EQ(symlink(dir_.Sub("elsewhere").c_str(), (RunFolder() + "_4").c_str()), 0);
  ASSERT_TRUE(Run(server_->Url("/pkg.zip")));
  EXPECT_EQ(folder_->Path(), "C:\\Users\\tester\\QDtemp\\" + kStamp + "_5");
  EXPECT_EQ(log_.lines[2], "Scarica a: " + folder_->Path() + "\\VUVidedi.zip");
  EXPECT_FALSE(NativeExists(dir_.Sub("elsewhere")));
}

// An empty profile variable puts the base folder at the root of the current
// drive.
TEST_F(DownloadTest, EmptyProfileUsesTheRootOfTheCurrentDrive) {
  process_.environment["USERPROFILE"] = "";
  ASSERT_TRUE(Run(server_->Url("/pkg.zip")));
  EXPECT_EQ(folder_->Path(), "\\QDtemp\\" + kStamp);
  EXPECT_EQ(log_.lines[2], "Scarica a: \\QDtemp\\" + kStamp + "\\VUVidedi.zip");
  EXPECT_TRUE(NativeExists(dir_.Sub("c/QDtemp/" + kStamp + "/VUVidedi.exe")));
}

TEST_F(DownloadTest, AFileInPlaceOfTheBaseFolderIsAnError) {
  WriteFile(dir_.Sub("c/Users/tester/QDtemp"), "not a folder");
  EXPECT_THROW(Run(server_->Url("/pkg.zip")), RunError);
  // No run folder was made: none is named, and none will be emptied.
  EXPECT_EQ(folder_->Path(), "");
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Scarica aggiornamenti"}));
}

// The unzip library failing to load is an error of the stage, not a
// package that is missing: it travels up with the run folder known.
TEST_F(DownloadTest, UnzipLibraryErrorsReachTheCaller) {
  RemoveTree(dir_.Sub("c/tool"));
  try {
    Run(server_->Url("/pkg.zip"));
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Number(), kErrDllLoad) << error.Describe();
  }
  EXPECT_EQ(folder_->Path(), "C:\\Users\\tester\\QDtemp\\" + kStamp);
  EXPECT_EQ(log_.lines.back(), "Scarico riuscito ");
  EXPECT_TRUE(NativeExists(RunFolder() + "/VUVidedi.zip"));
}

// With an update key the package is unpacked only when the signature beside
// it on the server verifies; anything else refuses it before the extractor
// sees it: no package, nothing unpacked, one log line with the cause, the
// box that says so.
// A package never takes an installation back to an older release of the
// main executable, unless it declares a return; equal versions (a rebuild)
// and executables without a version install as before. Folders holding a
// newer release are left out of the plan; with none left, nothing is.
TEST_F(DownloadTest, AnOlderReleaseIsInstalledOnlyWhereDeclared) {
  const std::string pe = std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/";
  const std::string v10 = ReadFile(pe + "release-1.2.0.10.exe");
  const std::string v11 = ReadFile(pe + "release-1.2.0.11.exe");
  const std::string older = "Installazione più recente del pacchetto, lasciata com'è: ";
  struct Case {
    const char* name;
    std::string in_app, in_due;  // installed executables ("" none)
    std::vector<std::pair<std::string, std::string>> package;
    DownloadResult::Kind kind;
    std::vector<std::string> log;          // lines after "Scarico riuscito "
    std::vector<std::string> planned;      // folders the plan writes into
  };
  const Case cases[] = {
      {"1.2.0.11 installed, 1.2.0.10 offered", v11, "", {{"VUVidedi.exe", v10}},
       DownloadResult::Kind::kNotAvailable,
       {older + "C:\\app\\ (installata 1.2.0.11, pacchetto 1.2.0.10)"}, {}},
      {"the same package declaring a return", v11, "",
       {{"VUVidedi.exe", v10}, {"qdLuLir-ritorno.txt", "La 1.2.0.11 non parte:\r\ntorna alla 10\r\n"}},
       DownloadResult::Kind::kObtained,
       {"Ritorno dichiarato dal pacchetto (qdLuLir-ritorno.txt): La 1.2.0.11 non parte:  torna alla 10"},
       {"C:\\app\\"}},
      {"1.2.0.10 installed, 1.2.0.11 offered", v10, "", {{"VUVidedi.exe", v11}},
       DownloadResult::Kind::kObtained, {}, {"C:\\app\\"}},
      {"a rebuild of the same version", v11, "", {{"VUVidedi.exe", v11 + "ricompilato"}},
       DownloadResult::Kind::kObtained, {}, {"C:\\app\\"}},
      {"no version installed", "MZ vecchio", "", {{"VUVidedi.exe", v10}},
       DownloadResult::Kind::kObtained,
       {"Versioni non confrontabili: C:\\app\\VUVidedi.exe senza versione"}, {"C:\\app\\"}},
      {"one folder newer, one older", v11, v10, {{"VUVidedi.exe", v11 + "ricompilato"}},
       DownloadResult::Kind::kObtained, {}, {"C:\\app\\", "C:\\due\\"}},
      {"one folder newer, one the same", v11, v10, {{"VUVidedi.exe", v10 + "ricompilato"}},
       DownloadResult::Kind::kObtained,
       {older + "C:\\app\\ (installata 1.2.0.11, pacchetto 1.2.0.10)"}, {"C:\\due\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    RemoveTree(dir_.Sub("c/due"));
    WriteFile(dir_.Sub("c/app/VUVidedi.exe"), c.in_app);
    found_.CartelleProg = {"C:\\app", ""};
    if (!c.in_due.empty()) {
      WriteFile(dir_.Sub("c/due/VUVidedi.exe"), c.in_due);
      found_.CartelleProg = {"C:\\app", "C:\\due", ""};
    }
    WriteFile(served_->Sub("release.zip"), StoredZip(c.package));
    NewRun();
    log_.lines.clear();
    Run(server_->Url("/release.zip"));
    EXPECT_EQ(result_.kind, c.kind);
    if (c.kind == DownloadResult::Kind::kNotAvailable) {
      EXPECT_EQ(result_.cause, DownloadResult::Cause::kOlder);
    }
    const auto done = std::find(log_.lines.begin(), log_.lines.end(), "Scarico riuscito ");
    ASSERT_NE(done, log_.lines.end());
    std::vector<std::string> after(done + 1, log_.lines.end());
    if (c.kind == DownloadResult::Kind::kObtained) after.pop_back();  // the comparison's line
    EXPECT_EQ(after, c.log);
    std::vector<std::string> planned;
    for (const FileCopy& copy : result_.plan.executables)
      planned.push_back(copy.to.substr(0, copy.to.rfind('\\') + 1));
    EXPECT_EQ(planned, c.planned);
    // A package that was not taken is not remembered either.
    EXPECT_EQ(NativeExists(RememberedFile()), c.kind == DownloadResult::Kind::kObtained);
  }
}

TEST_F(DownloadTest, WithAKeyOnlyASignedPackageIsUnpacked) {
  const std::string folder = served_->Path();
  const std::string key = testing::MakeSigningKey(folder, "vendor");
  testing::MakeSigningKey(folder, "intruso");
  testing::SignFile(folder, "vendor", "pkg.zip");
  WriteFile(served_->Sub("nosig.zip"), Package());
  WriteFile(served_->Sub("other.zip"), Package());
  testing::SignFile(folder, "vendor", "notzip.zip", "other.zip.sig");
  WriteFile(served_->Sub("intruso.zip"), Package());
  testing::SignFile(folder, "intruso", "pkg.zip", "intruso.zip.sig");
  WriteFile(served_->Sub("tampered.zip"), Package() + "x");
  testing::SignFile(folder, "vendor", "pkg.zip", "tampered.zip.sig");
  for (const char* name : {"empty", "html", "big"}) {
    WriteFile(served_->Sub(std::string(name) + ".zip"), Package());
  }
  WriteFile(served_->Sub("empty.zip.sig"), "");
  WriteFile(served_->Sub("html.zip.sig"), "<html><body>Pagina non trovata</body></html>\n");
  WriteFile(served_->Sub("big.zip.sig"), std::string(kMaxSignatureFile + 1, '0'));
  // A package written and hashed in many pieces, the hash trailing the
  // writes: every piece must reach the hash, once and in order.
  const std::string large = StoredZip({
      {"VUVidedi.exe", ReadFile(std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/version64.exe")},
      {"STRUTOX.DAT", "struttura\r\n"},
      {"TABELIX.DAT", std::string(size_t{9} << 20, 'T')},
  });
  WriteFile(served_->Sub("large.zip"), large);
  testing::SignFile(folder, "vendor", "large.zip");
  std::string changed = large;
  changed[size_t{5} << 20] ^= 1;  // inside TABELIX.DAT, in the sixth piece
  WriteFile(served_->Sub("changed.zip"), changed);
  testing::SignFile(folder, "vendor", "large.zip", "changed.zip.sig");

  struct Case {
    std::string what;
    std::string route;
    std::string key;
    std::string cause;  // empty: verified and unpacked
  } cases[] = {
      {"signed package", "/pkg.zip", key, ""},
      {"no signature on the server", "/nosig.zip", key, "firma assente sul server (HTTP 404)"},
      {"signature of another package", "/other.zip", key, "firma non corrispondente al pacchetto"},
      {"signature by another key", "/intruso.zip", key, "firma non corrispondente al pacchetto"},
      {"a byte appended to the package", "/tampered.zip", key,
       "firma non corrispondente al pacchetto"},
      {"signed package of many pieces", "/large.zip", key, ""},
      {"one byte changed in a middle piece", "/changed.zip", key,
       "firma non corrispondente al pacchetto"},
      {"empty signature file", "/empty.zip", key, "firma illeggibile (0 byte)"},
      {"an HTML page for a signature", "/html.zip", key, "firma illeggibile (45 byte)"},
      {"signature file over the bound", "/big.zip", key,
       "file della firma troppo grande (oltre 1024 byte)"},
      {"a key that cannot be read", "/pkg.zip", "-----BEGIN PUBLIC KEY-----\nxx\n", 
       "chiave pubblica illeggibile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    RemoveTree(OfficeFolder());
    NewRun();
    log_.lines.clear();
    toolkit_.boxes.clear();
    PackageSignature signature(http_, signatures_, c.key);
    const std::string url = server_->Url(c.route);
    process_.environment[kUpdateUrlVariable] = url;
    const bool obtained = RunStage(MakeStage(signature));

    std::vector<std::string> expected = ExpectedLog(url, "C:\\Users\\tester\\QDtemp\\" + kStamp);
    expected.push_back("Scarico riuscito ");
    // A signature the server gives is what the office folder is held to:
    // the run downloads for the office.
    const bool for_office = c.route != "/nosig.zip" && c.route != "/big.zip";
    if (for_office)
      expected.push_back(kFromServerForTheOffice +
                         std::to_string(std::filesystem::file_size(served_->Sub(c.route.substr(1)))));
    expected.push_back("Verifica firma: " + url + ".sig");
    if (c.cause.empty()) {
      EXPECT_TRUE(obtained);
      expected.push_back("Firma verificata");
      expected.push_back(kLeftInTheOffice);
      expected.push_back("Versioni non confrontabili: C:\\app\\VUVidedi.exe senza versione");
      expected.push_back("Aggiornamento necessario: C:\\app\\VUVidedi.exe diverso dal pacchetto");
      EXPECT_EQ(log_.lines, expected);
      EXPECT_TRUE(Is(DownloadResult::Kind::kObtained));
      EXPECT_EQ(result_.plan.version, "1.0.0.12");
      EXPECT_TRUE(toolkit_.boxes.empty());
      EXPECT_TRUE(NativeExists(RememberedFile()));
      continue;
    }
    EXPECT_FALSE(obtained);
    expected.push_back("Pacchetto non verificato: " + c.cause);
    EXPECT_EQ(log_.lines, expected);
    EXPECT_TRUE(NotAvailable(DownloadResult::Cause::kRefused));
    EXPECT_EQ(result_.plan.version, "");
    EXPECT_TRUE(Listing(RunFolder()).empty()) << "nothing kept, nothing unpacked";
    // A refused package is never what a later 304 is checked against.
    EXPECT_FALSE(NativeExists(RememberedFile()));
    ASSERT_EQ(toolkit_.boxes.size(), 1u);
    EXPECT_EQ(toolkit_.boxes[0].text,
              "Impossibile verificare il pacchetto di aggiornamento: non sarà installato.");
    EXPECT_EQ(toolkit_.boxes[0].style, kMsgExclamation);
  }

  // The package a verified signature let in is remembered; a 304 for it
  // needs no signature, as nothing is fetched or installed.
  RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
  PackageSignature signature(http_, signatures_, key);
  const std::string url = server_->Url("/pkg.zip");
  process_.environment[kUpdateUrlVariable] = url;
  ASSERT_TRUE(RunStage(MakeStage(signature)));
  InstallPackage();
  log_.lines.clear();
  NewRun();
  EXPECT_FALSE(RunStage(MakeStage(signature)));
  EXPECT_TRUE(Is(DownloadResult::Kind::kNotNeeded));
  ASSERT_EQ(log_.lines.size(), 6u);
  EXPECT_EQ(log_.lines[4], "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato");
  EXPECT_EQ(log_.lines[5].rfind("Aggiornamento non necessario: risposta 304", 0), 0u);
}

// The hash made while the package streams in stands for the file only when
// the file holds what was written: bytes that reach the file some other way
// make the stage hash the file itself, and the signature then fails.
TEST_F(DownloadTest, APackageFileChangedBesideTheTransferIsHashedAnew) {
  const std::string folder = served_->Path();
  const std::string key = testing::MakeSigningKey(folder, "vendor");
  testing::SignFile(folder, "vendor", "pkg.zip");
  // Another writer adds to the package file once the body is in.
  class AppendingFiles final : public testing::ForwardingFiles {
   public:
    using ForwardingFiles::ForwardingFiles;
    std::string extra;
    void Rename(const std::string& from, const std::string& to) override {
      if (from.size() > 5 && from.compare(from.size() - 5, 5, ".part") == 0 && !extra.empty())
        real_.Append(from, extra);
      real_.Rename(from, to);
    }
  } files(files_);
  PackageSignature signature(http_, signatures_, key);
  const std::string url = server_->Url("/pkg.zip");
  process_.environment[kUpdateUrlVariable] = url;
  for (const std::string extra : {"", "PK\x05\x06 aggiunto"}) {
    SCOPED_TRACE(extra.empty() ? "nothing added" : "bytes added");
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    RemoveTree(OfficeFolder());
    NewRun();
    log_.lines.clear();
    files.extra = extra;
    EXPECT_EQ(RunStage(MakeStage(signature, files)), extra.empty());
    ASSERT_GE(log_.lines.size(), 7u);
    EXPECT_EQ(log_.lines[4].rfind(kFromServerForTheOffice, 0), 0u) << log_.lines[4];
    EXPECT_EQ(log_.lines[6], extra.empty() ? "Firma verificata"
                                           : "Pacchetto non verificato: firma non corrispondente "
                                             "al pacchetto");
  }
}

// With a key, the bytes the signature is checked against are sealed as
// they arrive and hashed then only: nothing in the run folder is copied
// into a seal or read whole again, and the kept package is that seal
// itself, named; so too when the run downloads for the office folder, whose
// package it leaves there. A package file written since it came (here with
// the same bytes) is sealed and hashed anew instead.
TEST_F(DownloadTest, WithAKeyThePackageIsSealedAsItArrivesAndKeptWithoutACopy) {
  const std::string folder = served_->Path();
  const std::string key = testing::MakeSigningKey(folder, "vendor");
  const std::string large = StoredZip({
      {"VUVidedi.exe", ReadFile(std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/version64.exe")},
      {"TABELIX.DAT", std::string(size_t{5} << 20, 'T')},
  });
  WriteFile(served_->Sub("large.zip"), large);
  testing::SignFile(folder, "vendor", "large.zip");
  // Counts the seals copied from a file and what is read whole in the run
  // folder or through a seal; with `rewrite`, writes the package file's own bytes into it
  // once it is held for its check.
  class WatchedFiles final : public testing::ForwardingFiles {
   public:
    WatchedFiles(Files& real, std::string run_folder)
        : ForwardingFiles(real), run_folder_(std::move(run_folder)) {}
    std::unique_ptr<SealedFile> Seal(const std::string& path) override {
      sealed.push_back(path);
      return real_.Seal(path);
    }
    void ReadInPieces(const std::string& path,
                      const std::function<void(const char*, size_t)>& take) override {
      if (path.rfind(run_folder_, 0) == 0 || path.rfind("/proc/", 0) == 0) read.push_back(path);
      real_.ReadInPieces(path, take);
    }
    void Hold(const std::string& path) override {
      if (rewrite) real_.WriteAll(path, real_.ReadAll(path));
      real_.Hold(path);
    }
    bool rewrite = false;
    std::vector<std::string> sealed;
    std::vector<std::string> read;

   private:
    std::string run_folder_;
  } files(files_, "C:\\Users\\tester\\QDtemp\\" + kStamp);
  const std::string package = "C:\\Users\\tester\\QDtemp\\" + kStamp + "\\VUVidedi.zip";
  const std::string kept = dir_.Sub("c/Users/tester/QDtemp/qdLuLir-pacchetto.zip");
  PackageSignature signature(http_, signatures_, key);
  process_.environment[kUpdateUrlVariable] = server_->Url("/large.zip");
  const struct Case {
    bool office;
    bool rewrite;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewrite ? "package file written since it came" : "package file as it came");
    SCOPED_TRACE(c.office ? "downloaded for the office folder" : "no database folder");
    settings_.PathDb = c.office ? "C:\\dati" : "";
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    RemoveTree(OfficeFolder());
    NewRun();
    log_.lines.clear();
    files.rewrite = c.rewrite;
    files.sealed.clear();
    files.read.clear();
    ASSERT_TRUE(RunStage(MakeStage(signature, files)));
    EXPECT_NE(std::find(log_.lines.begin(), log_.lines.end(), "Firma verificata"),
              log_.lines.end());
    const bool for_office =
        std::any_of(log_.lines.begin(), log_.lines.end(), [](const std::string& line) {
          return line.rfind(kFromServerForTheOffice, 0) == 0;
        });
    EXPECT_EQ(for_office, c.office);
    EXPECT_EQ(NativeExists(OfficeFolder() + "/VUVidedi.zip") &&
                  ReadFile(OfficeFolder() + "/VUVidedi.zip") == large,
              c.office);
    EXPECT_EQ(files.sealed, c.rewrite ? std::vector<std::string>{package}
                                      : std::vector<std::string>{});
    EXPECT_EQ(files.read.size(), c.rewrite ? 1u : 0u);
    EXPECT_TRUE(ReadFile(kept) == large);
    struct stat kept_info, package_info;
    ASSERT_EQ(stat(kept.c_str(), &kept_info), 0);
    ASSERT_EQ(stat((RunFolder() + "/VUVidedi.zip").c_str(), &package_info), 0);
    EXPECT_NE(kept_info.st_ino, package_info.st_ino);
    EXPECT_EQ(kept_info.st_nlink, 1u);
  }
}

// The exit button pressed in the middle of the transfer, whether data flows
// or not: the transfer stops at once, no partial file stays, nothing is
// shown, the interruption is logged.
TEST_F(DownloadTest, ExitButtonStopsTheTransferAtOnce) {
  using SteadyClock = std::chrono::steady_clock;
  const struct Case {
    const char* what;
    std::string route;
  } cases[] = {
      {"data flowing", "/rate/long.zip?kbps=400"},
      {"size unknown", "/rate/long.zip?kbps=400&nolength=1"},
      {"server silent after the first KiB", "/stall/long.zip?seconds=30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    NewRun();
    log_.lines.clear();
    run_ = std::make_unique<RunState>();
    toolkit_.progress.clear();
    SteadyClock::time_point pressed_at{};
    toolkit_.on_do_events = [&] {
      if (!run_->exit.Requested() && !toolkit_.progress.empty() && toolkit_.progress.back().done > 0) {
        run_->exit.Press();
        pressed_at = SteadyClock::now();
      }
    };
    const std::string url = server_->Url(c.route);
    EXPECT_FALSE(Run(url));
    const auto stopped_after = SteadyClock::now() - pressed_at;
    ASSERT_TRUE(run_->exit.Requested()) << "never pressed: no progress came";
    EXPECT_LT(stopped_after, std::chrono::milliseconds(1000));
    EXPECT_TRUE(Is(DownloadResult::Kind::kInterrupted));
    std::vector<std::string> expected = ExpectedLog(url, "C:\\Users\\tester\\QDtemp\\" + kStamp);
    expected.push_back("Scarico interrotto: premuto esci");
    EXPECT_EQ(log_.lines, expected);
    EXPECT_TRUE(toolkit_.boxes.empty());
    EXPECT_FALSE(toolkit_.progress_shown);
    EXPECT_TRUE(Listing(RunFolder()).empty());
  }
  toolkit_.on_do_events = nullptr;
}

// The unpacking stops as well; the stage then says the package was not
// obtained, whether the library met the request before an entry or the
// unpacking had just ended.
TEST_F(DownloadTest, ExitButtonDuringTheUnpackingStopsTheStage) {
  toolkit_.on_do_events = [&] {
    if (!toolkit_.progress.empty() && toolkit_.progress.back().caption == "Estrazione")
      run_->exit.Press();
  };
  const std::string url = server_->Url("/pkg.zip");
  EXPECT_FALSE(Run(url));
  toolkit_.on_do_events = nullptr;
  EXPECT_TRUE(Is(DownloadResult::Kind::kInterrupted));
  ASSERT_FALSE(log_.lines.empty());
  EXPECT_EQ(log_.lines.back(), "Scarico interrotto: premuto esci");
  EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(), "Scarico riuscito "), 1);
  EXPECT_TRUE(toolkit_.boxes.empty());
  EXPECT_EQ(result_.plan.version, "");
}

// Progress as the window gets it: bytes of the announced size (0 when none
// was announced) growing to the whole body, then the unpacking; the bar is
// gone at the end.
TEST_F(DownloadTest, ProgressFollowsTheTransferAndTheUnpacking) {
  const uint64_t size = Package().size();
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    RemoveTree(dir_.Sub("c/Users/tester/QDtemp"));
    toolkit_.progress.clear();
    ASSERT_TRUE(Run(server_->Url(std::string("/rate/pkg.zip?kbps=150") +
                                 (announced ? "" : "&nolength=1"))));
    uint64_t last = 0;
    size_t transfer_calls = 0;
    bool unpacking = false;
    for (const auto& call : toolkit_.progress) {
      if (call.caption == "Scarico") {
        EXPECT_FALSE(unpacking) << "transfer progress after the unpacking began";
        EXPECT_GE(call.done, last);
        // The size is known from the first byte on, when it is announced.
        if (call.done > 0) {
          EXPECT_EQ(call.total, announced ? size : 0);
        }
        last = call.done;
        ++transfer_calls;
      } else {
        EXPECT_EQ(call.caption, "Estrazione");
        unpacking = true;
      }
    }
    EXPECT_GT(transfer_calls, 3u);  // about half a second at 50 ms a turn
    EXPECT_EQ(last, size);
    EXPECT_TRUE(unpacking);
    EXPECT_EQ(toolkit_.progress.back().done, toolkit_.progress.back().total);
    EXPECT_FALSE(toolkit_.progress_shown);
  }
}

TEST(RunStampTest, PartsAreUnpaddedDecimalsRunTogether) {
  struct Case {
    LocalTime time;
    const char* stamp;
  } cases[] = {
      {{2026, 12, 7, 10, 5, 9, 0}, "20261271059"},
      {{2026, 1, 11, 0, 0, 0, 0}, "2026111000"},
      // Unpadded parts can clash: 1 November gives the same digits as 11 January.
      {{2026, 11, 1, 0, 0, 0, 0}, "2026111000"},
      {{1999, 12, 31, 23, 59, 59, 999}, "19991231235959"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    clock.now = c.time;
    EXPECT_EQ(RunStamp(clock), c.stamp);
  }
}

TEST(UpdateUrlTest, EnvironmentReplacesTheBuiltInAddress) {
  TestProcess process;
  const std::string built_in = BuiltInUpdateUrl();
  EXPECT_TRUE(built_in.rfind("http", 0) == 0 && built_in.find("://") != std::string::npos) << built_in;
  EXPECT_EQ(built_in.substr(built_in.size() - 21), "/trvcont/VUVidedi.zip");
  EXPECT_EQ(UpdateUrl(process), built_in);
  process.environment["QDLULIR_UPDATE_URL"] = "http://127.0.0.1:8080/x.zip";
  EXPECT_EQ(UpdateUrl(process), "http://127.0.0.1:8080/x.zip");
}

}  // namespace
}  // namespace qd
