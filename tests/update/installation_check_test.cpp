#include "update/installation_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/form1.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_drives.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_profile.h"
#include "platform/run_error.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/forwarding_files.h"
#include "support_lib/temp_dir.h"
#include "support_lib/unprivileged.h"

namespace qd {
namespace {

using testing::FakeClock;
using testing::FakeProcess;
using testing::FakeToolkit;
using testing::MakeDirs;
using testing::MemoryLog;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Strings = std::vector<std::string>;

// The drive list box with texts of the test's choosing, and a note on the
// system's list; the drive strings and types still come from the real table.
class EntryTextDrives final : public Drives {
 public:
  EntryTextDrives(Drives& real, Strings entries, std::string note)
      : real_(real), entries_(std::move(entries)), note_(std::move(note)) {}
  Strings DriveListEntries() override { return entries_; }
  std::string LogicalDriveStrings() override { return real_.LogicalDriveStrings(); }
  int DriveTypeOf(const std::string& root) override { return real_.DriveTypeOf(root); }
  std::string TakeListNote() override { return std::exchange(note_, ""); }

 private:
  Drives& real_;
  Strings entries_;
  std::string note_;
};

// A sandbox of drives, each a folder of one temporary folder, and the check
// wired to it with the real POSIX files and drives.
class Sandbox : public testing::DriveSandbox {
 public:
  // `drives`: "C", "D:cdrom", ... each mapped to <tmp>/<letter>.
  explicit Sandbox(const Strings& drives) : DriveSandbox(Layout(drives)) {
    process_.executable_folder = "C:\\tool";
    MakeDirs(dir_.Sub("C/tool"));
  }

  // Creates a file, its folders as needed; "C/app/VUVIdedi.exe".
  void File(const std::string& relative) { WriteFile(dir_.Sub(relative), "MZ"); }
  void Folder(const std::string& relative) { MakeDirs(dir_.Sub(relative)); }

  // The drive list box shows `entries` instead of the table's own texts.
  void SetEntries(Strings entries, std::string note = "") {
    entry_drives_ =
        std::make_unique<EntryTextDrives>(real_drives_, std::move(entries), std::move(note));
  }

  InstallationCheck& Check() {
    Drives& drives = entry_drives_ ? static_cast<Drives&>(*entry_drives_) : real_drives_;
    check_ = std::make_unique<InstallationCheck>(found_, animation_, log_, toolkit_, files_, drives, process_);
    return *check_;
  }

  PosixDrives real_drives_{table_};
  std::unique_ptr<EntryTextDrives> entry_drives_;
  Installations found_;
  StageAnimation animation_;
  MemoryLog log_;
  FakeToolkit toolkit_;
  FakeProcess process_;
  std::unique_ptr<InstallationCheck> check_;

 private:
  static std::string Layout(const Strings& drives) {
    std::string text;
    for (const std::string& drive : drives) {
      text += std::string(1, drive[0]) + "=" + std::string(1, drive[0]);
      if (drive.find(":cdrom") != std::string::npos) text += ":cdrom";
      text += ";";
    }
    return text;
  }
};

struct CheckCase {
  const char* name;
  Strings drives;           // "C", "D:cdrom"
  Strings files;            // created, relative to the sandbox
  Strings entries;          // drive list texts; empty: the table's own
  bool clear_entries;       // the drive list has no entries at all
  bool result;
  Strings cartelle;         // without the final empty entry
  Strings dischi;           // without the final empty entry
  bool in_cartella_prog;
  const char* cdrom_left_out = nullptr;  // the CD-ROM drive the log names
};

TEST(InstallationCheckTest, VerificaAmbiente) {
  const std::vector<CheckCase> cases = {
      {"beside the tool: no drive searched, other copies ignored",
       {"C", "D"},
       {"C/tool/VUVIdedi.exe", "D/app/VUVIdedi.exe"},
       {},
       false,
       true,
       {"C:\\tool"},
       {},
       true},
      {"beside the tool, spelled in other capitals",
       {"C"},
       {"C/tool/vuvidedi.EXE"},
       {},
       false,
       true,
       {"C:\\tool"},
       {},
       true},
      {"two installations on two drives, in drive-list order",
       {"D", "C"},
       {"D/a/VUVIdedi.exe", "C/z/VUVIdedi.exe"},
       {},
       false,
       true,
       {"C:\\z\\", "D:\\a\\"},
       {"C:\\", "D:\\"},
       false},
      {"a folder before its sub-folders, sub-folders depth first in listing order",
       {"C"},
       {"C/app/VUVIdedi.exe", "C/app/Gamma/VUVIdedi.exe", "C/app/beta/VUVIdedi.exe",
        "C/app/beta/deep/er/VUVIdedi.exe", "C/app/Alpha/readme.txt"},
       {},
       false,
       true,
       {"C:\\app\\", "C:\\app\\beta\\", "C:\\app\\beta\\deep\\er\\", "C:\\app\\Gamma\\"},
       {"C:\\"},
       false},
      {"found in other capitals on a case-sensitive file system",
       {"C"},
       {"C/App/vuvidedi.EXE"},
       {},
       false,
       true,
       {"C:\\App\\"},
       {"C:\\"},
       false},
      {"in the drive root itself",
       {"C"},
       {"C/VUVIdedi.exe"},
       {},
       false,
       true,
       {"C:\\"},
       {"C:\\"},
       false},
      {"nothing found",
       {"C", "D"},
       {"C/app/other.exe", "D/VUVIdedi.exe.bak", "D/x/VUVIdedi.ex"},
       {},
       false,
       false,
       {},
       {"C:\\", "D:\\"},
       false},
      {"a folder named like the executable is no installation",
       {"C"},
       {"C/VUVIdedi.exe/inside.txt"},
       {},
       false,
       false,
       {},
       {"C:\\"},
       false},
      {"no drives",
       {"C"},
       {"C/app/VUVIdedi.exe"},
       {},
       true,
       false,
       {},
       {},
       false},
      {"entries with and without a label are searched as their roots",
       {"A", "C"},
       {"A/VUVIdedi.exe", "C/app/VUVIdedi.exe"},
       {"a:", "c: [SYSTEM]"},
       false,
       true,
       {"A:\\", "C:\\app\\"},
       {"A:\\", "C:\\"},
       false},
      {"the first CD-ROM drive is left out, a second one searched",
       {"C", "D:cdrom", "E:cdrom"},
       {"D/VUVIdedi.exe", "E/VUVIdedi.exe"},
       {"c:", "d:", "e:"},
       false,
       true,
       {"E:\\"},
       {"C:\\", "E:\\"},
       false,
       "D:\\"},
      {"the table's own texts: the first CD-ROM drive is left out, a second one searched",
       {"C", "D:cdrom", "E:cdrom"},
       {"D/VUVIdedi.exe", "E/VUVIdedi.exe"},
       {},
       false,
       true,
       {"E:\\"},
       {"C:\\", "E:\\"},
       false,
       "D:\\"},
      {"a CD-ROM entry with a label is compared whole and so searched",
       {"C", "D:cdrom"},
       {"D/VUVIdedi.exe"},
       {"c:", "d: [DISCO]"},
       false,
       true,
       {"D:\\"},
       {"C:\\", "D:\\"},
       false},
      {"an entry for a drive that is not there finds nothing",
       {"C"},
       {"C/app/VUVIdedi.exe"},
       {"c:", "q: [gone]"},
       false,
       true,
       {"C:\\app\\"},
       {"C:\\", "Q:\\"},
       false},
      {"hidden and dot folders are not searched",
       {"C"},
       {"C/.config/VUVIdedi.exe", "C/.hidden/sub/VUVIdedi.exe", "C/seen/VUVIdedi.exe"},
       {},
       false,
       true,
       {"C:\\seen\\"},
       {"C:\\"},
       false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(c.drives);
    for (const std::string& file : c.files) box.File(file);
    if (c.clear_entries) box.SetEntries({});
    if (!c.entries.empty()) box.SetEntries(c.entries);
    box.found_.ContaCartelle = 7;  // left over: the search starts again from 0

    bool result = box.Check().VerificaAmbiente();

    EXPECT_EQ(result, c.result);
    Strings cartelle = c.cartelle;
    cartelle.push_back("");
    EXPECT_EQ(box.found_.CartelleProg, cartelle);
    Strings dischi = c.dischi;
    dischi.push_back("");
    EXPECT_EQ(box.found_.ElencoDischi, dischi);
    EXPECT_EQ(box.found_.InCartellaProg, c.in_cartella_prog);
    if (!c.in_cartella_prog) {
      EXPECT_EQ(box.found_.ContaCartelle, static_cast<int>(c.cartelle.size()));
    }
    // Each installation found, and the CD-ROM drive passed over; when none
    // is found, the drives searched.
    Strings lines = {"Verifica ambiente"};
    if (c.cdrom_left_out) lines.push_back(kLogUnitaCdRomEsclusa + std::string(c.cdrom_left_out));
    for (const std::string& folder : c.cartelle)
      lines.push_back(kLogInstallazioneTrovata + folder + (c.in_cartella_prog ? "\\" : ""));
    if (!c.result) {
      std::string searched;
      for (const std::string& root : c.dischi) searched += (searched.empty() ? "" : " ") + root;
      lines.push_back("Nessuna installazione trovata; unità cercate: " +
                      (searched.empty() ? std::string("nessuna") : searched));
    }
    EXPECT_EQ(box.log_.lines, lines);
    EXPECT_EQ(box.animation_.PassoVerifica, 0);
    EXPECT_EQ(box.toolkit_.interval, 1000);
    if (c.in_cartella_prog) {
      EXPECT_EQ(box.toolkit_.do_events_calls, 0);
    }
  }
}

// What was there before the check is rebuilt, on both paths.
// Drives the system's own list lacked, found by asking each drive, are
// searched like the others, and the log says so once, before what the
// search found.
TEST(InstallationCheckTest, DrivesTheSystemsListLackedAreSearchedAndLogged) {
  Sandbox box({"C", "D:cdrom", "E"});
  box.File("E/app/VUVIdedi.exe");
  const std::string note =
      "Unità non elencate dal sistema, trovate chiedendole una per una: C:\\ D:\\ E:\\ "
      "(GetLogicalDriveStringsW: 0, errore 0)";
  box.SetEntries({"c:", "d:", "e:"}, note);
  EXPECT_TRUE(box.Check().VerificaAmbiente());
  EXPECT_EQ(box.log_.lines,
            (Strings{"Verifica ambiente", kLogUnitaCdRomEsclusa + std::string("D:\\"), note,
                     kLogInstallazioneTrovata + std::string("E:\\app\\")}));
}

TEST(InstallationCheckTest, StartsFromEmptyListsAndStartsTheAnimation) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside the tool" : "searched");
    Sandbox box({"C"});
    if (beside) box.File("C/tool/VUVIdedi.exe");
    box.found_.CartelleProg = {"X:\\old\\", "Y:\\old\\", "Z:\\old\\", ""};
    box.found_.ElencoDischi = {"X:\\", "Y:\\", ""};
    box.animation_.PassoVerifica = 6;
    box.toolkit_.interval = 0;
    EXPECT_EQ(box.Check().VerificaAmbiente(), beside);
    EXPECT_EQ(box.found_.CartelleProg, beside ? Strings({"C:\\tool", ""}) : Strings{""});
    EXPECT_EQ(box.found_.ElencoDischi, beside ? Strings{""} : Strings({"C:\\", ""}));
    EXPECT_EQ(box.animation_.PassoVerifica, 0);
    EXPECT_EQ(box.toolkit_.interval, 1000);
  }
}

TEST(InstallationCheckTest, ToolFolderAtADriveRootKeepsItsBackslash) {
  Sandbox box({"C"});
  box.File("C/VUVIdedi.exe");
  box.process_.executable_folder = "C:\\";
  EXPECT_TRUE(box.Check().VerificaAmbiente());
  EXPECT_EQ(box.found_.CartelleProg, Strings({"C:\\", ""}));
  EXPECT_TRUE(box.found_.InCartellaProg);
}

TEST(InstallationCheckTest, FindFileResultAndPathForms) {
  Sandbox box({"C"});
  box.File("C/app/VUVIdedi.exe");
  box.File("C/app/sub/VUVIdedi.exe");
  box.File("C/other/sub/VUVIdedi.exe");
  struct Case {
    const char* name;
    const char* path;
    const char* file;
    const char* result;
    Strings recorded;
  };
  const Case cases[] = {
      {"path without its backslash", "C:\\app", "VUVIdedi.exe", "C:\\app\\",
       {"C:\\app\\", "C:\\app\\sub\\"}},
      {"path with its backslash", "C:\\app\\", "VUVIdedi.exe", "C:\\app\\",
       {"C:\\app\\", "C:\\app\\sub\\"}},
      {"only below the folder: empty result, the sub-folder recorded", "C:\\other",
       "VUVIdedi.exe", "", {"C:\\other\\sub\\"}},
      {"empty file name records nothing", "C:\\app", "", "", {}},
      {"a folder that does not exist", "C:\\none", "VUVIdedi.exe", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.found_.CartelleProg = {""};
    box.found_.ContaCartelle = 0;
    EXPECT_EQ(box.Check().FindFile(c.path, c.file), c.result);
    Strings expected = c.recorded;
    expected.push_back("");
    EXPECT_EQ(box.found_.CartelleProg, expected);
    EXPECT_EQ(box.found_.ContaCartelle, static_cast<int>(c.recorded.size()));
  }
}

// The 16-bit count of the original is no limit: the search goes on counting.
TEST(InstallationCheckTest, CountsPastTheSixteenBitRange) {
  Sandbox box({"C"});
  box.File("C/app/VUVIdedi.exe");
  box.File("C/app/sub/VUVIdedi.exe");
  box.found_.ContaCartelle = 32767;
  box.found_.CartelleProg.assign(32768, "X:\\");
  box.found_.CartelleProg.back() = "";
  box.Check().FindFile("C:\\app", "VUVIdedi.exe");
  EXPECT_EQ(box.found_.ContaCartelle, 32769);
  ASSERT_EQ(box.found_.CartelleProg.size(), 32770u);
  EXPECT_EQ(box.found_.CartelleProg[32767], "C:\\app\\");
  EXPECT_EQ(box.found_.CartelleProg[32768], "C:\\app\\sub\\");
  EXPECT_EQ(box.found_.CartelleProg[32769], "");
}

TEST(InstallationCheckTest, SymbolicLinksAreNotFollowed) {
  Sandbox box({"C", "D"});
  box.File("C/loop/VUVIdedi.exe");
  box.File("D/elsewhere/VUVIdedi.exe");
  // A loop back to its own folder, one up to the root, one to another drive,
  // one dangling, and a link named like the executable that points at a folder.
  ASSERT_EQ(symlink(box.Native("C/loop").c_str(), box.Native("C/loop/self").c_str()), 0);
  ASSERT_EQ(symlink(box.Native("C").c_str(), box.Native("C/loop/up").c_str()), 0);
  ASSERT_EQ(symlink(box.Native("D/elsewhere").c_str(), box.Native("C/away").c_str()), 0);
  ASSERT_EQ(symlink(box.Native("C/none").c_str(), box.Native("C/dangling").c_str()), 0);
  box.Folder("C/dir");
  ASSERT_EQ(symlink(box.Native("C/dir").c_str(), box.Native("C/dir/VUVIdedi.exe").c_str()), 0);
  box.SetEntries({"c:"});
  EXPECT_TRUE(box.Check().VerificaAmbiente());
  EXPECT_EQ(box.found_.CartelleProg, Strings({"C:\\loop\\", ""}));
  // Each link to a folder is named in the log where the search passes it by.
  const std::string passed = kLogCartellaAltroFileSystem;
  EXPECT_EQ(box.log_.lines,
            Strings({"Verifica ambiente", passed + "C:\\away\\",
                     passed + "C:\\dir\\VUVIdedi.exe\\", kLogInstallazioneTrovata + std::string("C:\\loop\\"),
                     passed + "C:\\loop\\self\\", passed + "C:\\loop\\up\\"}));
}

// Runs `body` in a child with a mount namespace of its own, in which `source`
// is bound onto `target`; nothing of it reaches the rest of the machine. The
// child's exit code comes back, 77 when no such namespace could be had.
int WithBindMount(const std::string& source, const std::string& target,
                  const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A drive mounted into a folder of another (here a bind mount, which keeps
// its filesystem) is searched once, under its own letter.
TEST(InstallationCheckTest, StaysOnItsDrive) {
  Sandbox box({"C", "D"});
  box.File("C/x/VUVIdedi.exe");
  box.Folder("C/mnt");
  box.File("D/app/VUVIdedi.exe");
  int code = WithBindMount(box.Native("D"), box.Native("C/mnt"), [&] {
    if (!testing::NativeExists(box.Native("C/mnt/app/VUVIdedi.exe"))) return 2;
    box.Check().VerificaAmbiente();
    std::string found;
    for (const std::string& folder : box.found_.CartelleProg) found += "[" + folder + "]";
    for (const std::string& line : box.log_.lines) found += "{" + line + "}";
    std::fprintf(stderr, "%s\n", found.c_str());
    // The mount point is named in the log where the search passes it by.
    return found == "[C:\\x\\][D:\\app\\][]{Verifica ambiente}"
                    "{Cartella non esaminata (collegamento o altro file system): C:\\mnt\\}"
                    "{Installazione trovata: C:\\x\\}{Installazione trovata: D:\\app\\}"
               ? 0
               : 1;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace of its own for this process";
  EXPECT_EQ(code, 0) << "2: the bind mount did not show; 1: see the folders found above";
}

// A symbolic link to the executable opens as the file itself: it counts.
TEST(InstallationCheckTest, LinkToTheExecutableCounts) {
  Sandbox box({"C"});
  box.File("C/real/VUVIdedi.exe");
  box.Folder("C/linked");
  ASSERT_EQ(symlink(box.Native("C/real/VUVIdedi.exe").c_str(),
                    box.Native("C/linked/VUVIdedi.exe").c_str()),
            0);
  EXPECT_TRUE(box.Check().VerificaAmbiente());
  EXPECT_EQ(box.found_.CartelleProg, Strings({"C:\\linked\\", "C:\\real\\", ""}));
}

// Every entry the listing shows, "." and ".." included, is one yield; hidden
// entries are not shown and the root lists no dots.
TEST(InstallationCheckTest, YieldsOncePerListedEntry) {
  Sandbox box({"C"});
  box.File("C/a/f1");
  box.File("C/a/f2");
  box.File("C/a/.hidden");
  box.File("C/.dot/f3");
  box.Folder("C/a/b");
  // Root: a, tool (2). a: ".", "..", b, f1, f2 (5). b and tool: ".", ".." (4).
  box.Check().VerificaAmbiente();
  EXPECT_EQ(box.toolkit_.do_events_calls, 11);
}

// The real files, with the listings asked for counted.
class CountingFiles final : public testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  std::unique_ptr<DirListing> List(const std::string& pattern, uint32_t with) override {
    listed.push_back(pattern);
    return real_.List(pattern, with);
  }
  Strings listed;
};

// The tool's own run folders hold unpacked packages, not installations: the
// profile's "QDtemp" is never entered, and neither is a folder that holds a
// run's lock file (another profile's run, live or left behind) nor a run
// folder in another profile's "QDtemp" whose lock went with its killed run.
// A folder merely named like them outside the profiles is searched.
TEST(InstallationCheckTest, RunFoldersAreNeverSearched) {
  Sandbox box({"C"});
  box.process_.user_profile = "C:\\Users\\anna";
  for (const char* file :
       {"C/app/VUVIdedi.exe", "C/Users/anna/QDtemp/2026127/VUVIdedi.exe",
        "C/Users/anna/QDtemp/2026127/sub/VUVIdedi.exe", "C/Users/bruno/QDtemp/2026127/VUVIdedi.exe",
        "C/Users/bruno/QDtemp/2026127/qdLuLir-esecuzione.lock",
        "C/Users/bruno/QDtemp/2026127/sub/VUVIdedi.exe", "C/Users/carla/QDtemp/2026127_2/VUVIdedi.exe",
        "C/Users/carla/QDtemp/app/VUVIdedi.exe", "C/altro/QDtemp/2026127/VUVIdedi.exe"})
    box.File(file);
  CountingFiles files(box.files_);
  InstallationCheck check(box.found_, box.animation_, box.log_, box.toolkit_, files,
                          box.real_drives_, box.process_);
  EXPECT_TRUE(check.VerificaAmbiente());
  EXPECT_EQ(box.found_.CartelleProg,
            Strings({"C:\\altro\\QDtemp\\2026127\\", "C:\\app\\",
                     "C:\\Users\\carla\\QDtemp\\app\\", ""}));
  for (const std::string& listed : files.listed) {
    EXPECT_EQ(listed.find("anna\\QDtemp"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("carla\\QDtemp\\2026127_2"), std::string::npos) << listed;
  }
}

// Each folder is listed once, however many sub-folders it has, in the order
// the search enters them.
TEST(InstallationCheckTest, ListsEachFolderOnce) {
  Sandbox box({"C"});
  for (const char* folder : {"a/x", "a/y", "a/z", "b"}) box.Folder(std::string("C/") + folder);
  box.File("C/a/y/VUVIdedi.exe");
  CountingFiles files(box.files_);
  InstallationCheck check(box.found_, box.animation_, box.log_, box.toolkit_, files, box.real_drives_,
                          box.process_);
  check.VerificaAmbiente();
  EXPECT_EQ(files.listed, Strings({"C:\\*.*", "C:\\a\\*.*", "C:\\a\\x\\*.*",
                                   "C:\\a\\y\\*.*", "C:\\a\\z\\*.*", "C:\\b\\*.*",
                                   "C:\\tool\\*.*"}));
}

TEST(InstallationCheckTest, FileExist) {
  Sandbox box({"C"});
  box.File("C/app/VUVIdedi.exe");
  box.Folder("C/app/folder.exe");
  ASSERT_EQ(mkfifo(box.Native("C/app/pipe.exe").c_str(), 0644), 0);
  struct Case {
    const char* path;
    bool exists;
  };
  const Case cases[] = {
      {"C:\\app\\VUVIdedi.exe", true},
      {"c:\\APP\\vuvidedi.exe", true},
      {"C:\\app\\folder.exe", false},
      {"C:\\app\\missing.exe", false},
      {"C:\\app\\pipe.exe", false},  // must not wait for a writer either
      {"Q:\\app\\VUVIdedi.exe", false},
      {"C:\\app\\bad\x01name?*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_EQ(box.Check().FileExist(path), c.exists);
    EXPECT_EQ(path, c.path);
  }
}

TEST(InstallationCheckTest, GetFirstCdRomDriveLetter) {
  struct Case {
    Strings drives;
    const char* root;
  };
  const Case cases[] = {
      {{"C", "D:cdrom"}, "D:\\"},
      {{"C", "D"}, ""},
      {{"C", "F:cdrom", "E:cdrom"}, "E:\\"},
      {{"R:cdrom"}, "R:\\"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Sandbox box(c.drives);
    SCOPED_TRACE(box.real_drives_.LogicalDriveStrings());
    EXPECT_EQ(box.Check().GetFirstCdRomDriveLetter(), c.root);
  }
}

// Only a process without the rights shows a folder that cannot be read, and
// the tests run as root: the check runs in a child that gives its rights up.
TEST(InstallationCheckTest, UnreadableFolderIsPassedOver) {
  Sandbox box({"C"});
  box.File("C/closed/sub/VUVIdedi.exe");   // closed: no way in
  box.File("C/listless/VUVIdedi.exe");     // may be entered, not listed
  box.File("C/listless/sub/VUVIdedi.exe");
  box.File("C/open/VUVIdedi.exe");
  ASSERT_EQ(chmod(box.Native("C/closed").c_str(), 0700), 0);
  ASSERT_EQ(chmod(box.Native("C/listless").c_str(), 0711), 0);
  testing::OpenTheWayDown(box.dir_.Path());
  if (getuid() != 0) {
    // Not root: the folders are closed to this very process.
    if (access(box.Native("C/closed").c_str(), R_OK) == 0)
      GTEST_SKIP() << "this user can read a folder of mode 0700 it does not own";
  }
  ASSERT_EQ(chown(box.Native("C/closed").c_str(), 0, 0), 0);
  ASSERT_EQ(chown(box.Native("C/listless").c_str(), 0, 0), 0);

  std::string seen = testing::RunUnprivileged([&] {
    std::string report = box.Check().VerificaAmbiente() ? "true" : "false";
    for (const std::string& folder : box.found_.CartelleProg) report += " [" + folder + "]";
    for (const std::string& line : box.log_.lines) report += " {" + line + "}";
    return report;
  });
  EXPECT_EQ(seen,
            "true [C:\\listless\\] [C:\\open\\] [] {Verifica ambiente} "
            "{Cartella non leggibile: C:\\closed\\} {Cartella non leggibile: C:\\listless\\} "
            "{Installazione trovata: C:\\listless\\} {Installazione trovata: C:\\open\\}");
}

// A chain of folders whose full path is longer than the system takes, made
// and removed one folder at a time, relative to its parent.
class DeepChain {
 public:
  DeepChain(const std::string& base, const std::string& name, int levels) : base_(base), name_(name) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      mkdirat(fd, name.c_str(), 0755);
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    if (fd >= 0) {
      close(openat(fd, kMainExecutableSearched, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      close(fd);
    }
  }
  ~DeepChain() {
    int fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      RemoveAt(fd, name_);
      close(fd);
    }
  }

 private:
  static void RemoveAt(int parent, const std::string& name) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      unlinkat(parent, name.c_str(), 0);
      return;
    }
    DIR* dir = fdopendir(fd);
    Strings names;
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    for (const std::string& inner : names) RemoveAt(dirfd(dir), inner);
    closedir(dir);
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  std::string base_;
  std::string name_;
};

TEST(InstallationCheckTest, FolderWithATooLongPathIsPassedOver) {
  Sandbox box({"C"});
  box.File("C/near/VUVIdedi.exe");
  const std::string name(200, 'd');
  DeepChain chain(box.Native("C"), name, 25);  // about 5,000 characters deep
  EXPECT_TRUE(box.Check().VerificaAmbiente());
  EXPECT_EQ(box.found_.CartelleProg, Strings({"C:\\near\\", ""}));
  ASSERT_EQ(box.log_.lines.size(), 3u);
  EXPECT_EQ(box.log_.lines[1].rfind(kLogCartellaNonLeggibile + std::string("C:\\") + name, 0), 0u)
      << box.log_.lines[1].substr(0, 80);
  EXPECT_EQ(box.log_.lines[2], kLogInstallazioneTrovata + std::string("C:\\near\\"));
}

// The check inside a real Form1: ticks animate the status line and the exit
// button closes the window while the drives are searched.
class SearchStages final : public Stages {
 public:
  SearchStages(InstallationCheck& check, const Installations& found)
      : check_(check), found_(found) {}
  const Installations& VerificaAmbiente() override {
    check_.VerificaAmbiente();
    return found_;
  }
  DownloadResult ScaricaAggiornamenti(const Installations&) override {
    ++later_stages;
    return DownloadResult::NotAvailable(DownloadResult::Cause::kTransfer);
  }
  InstallationResult FaAggiornamenti(const InstallationPlan&, FolderLease) override {
    ++later_stages;
    return {InstallationResult::Kind::kInUse, ""};
  }
  void RimuoviCartellaTemporanea() override {}
  int later_stages = 0;

 private:
  InstallationCheck& check_;
  const Installations& found_;
};

TEST(InstallationCheckTest, TicksAndExitAreHandledDuringTheSearch) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  PosixFiles& files = sandbox.files_;
  PosixProfile profile(files);
  PosixDrives drives(sandbox.table_);
  FakeToolkit toolkit;
  FakeProcess process;
  FakeClock clock;
  MakeDirs(dir.Sub("Users/anna"));
  MakeDirs(dir.Sub("tool"));
  WriteFile(dir.Sub("Users/anna/cont.ini"), "[LIROX]\r\n");
  process.user_profile = "C:\\Users\\anna";
  process.executable_folder = "C:\\tool";
  WriteFile(dir.Sub("app/VUVIdedi.exe"), "MZ");
  for (int i = 0; i < 40; ++i) WriteFile(dir.Sub("data/d" + std::to_string(i) + "/f"), "x");

  Settings settings;
  RunState run;
  RunLog run_log(files, clock, settings);
  InstallationCheck check(run.installations, run.animation, run_log, toolkit, files, drives,
                          process);
  SearchStages stages(check, run.installations);
  Form1 form(toolkit, files, process, clock, profile, settings, run_log, run, stages);
  toolkit.LoadWindow(form);
  ASSERT_TRUE(form.StartUp());

  // The event loop as the search drives it: a tick every fifth yield, the
  // exit button at the 28th. The tick handler yields itself; a yield
  // inside a handler delivers nothing more.
  int yields = 0;
  int yields_after_click = 0;
  bool clicked = false;
  bool in_handler = false;
  toolkit.on_do_events = [&] {
    if (in_handler) return;
    if (clicked) {
      ++yields_after_click;
      return;
    }
    ++yields;
    in_handler = true;
    if (yields % 5 == 0) toolkit.events->Timer1_Timer();
    if (yields == 28) {
      toolkit.events->C_eci_Click();
      clicked = true;
    }
    in_handler = false;
  };
  form.RunSequence();

  ASSERT_TRUE(clicked);
  EXPECT_EQ(yields_after_click, 0) << "the search went on after the window was closed";
  EXPECT_EQ(stages.later_stages, 0);
  EXPECT_TRUE(toolkit.unloaded);
  const Strings frames = {"Verifica installazione in corso", "Verifica installazione in corso.",
                          "Verifica installazione in corso..",
                          "Verifica installazione in corso...",
                          "Verifica installazione in corso...."};
  Strings shown(toolkit.status_history.begin() + 1, toolkit.status_history.end());
  EXPECT_EQ(toolkit.status_history.front(), "");
  EXPECT_EQ(shown, frames);
  EXPECT_EQ(run.installations.CartelleProg, Strings({"C:\\app\\", ""}));

  std::string log = ReadFile(dir.Sub("Users/anna/QdLOG/QdLuLir_20261207.LOG"));
  for (const char* line : {"Verifica ambiente", "Premuto esci: False", "uscita qdlulir",
                           "Stop applicazione ....- file ini: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_LT(log.find("Verifica ambiente"), log.find("Premuto esci: False"));
}

}  // namespace
}  // namespace qd
