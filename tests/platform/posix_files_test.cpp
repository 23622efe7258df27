// The folder listing of PosixFiles: what it yields, with which attributes,
// in which order, and where it finds the folder.
#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/run_error.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

using Strings = std::vector<std::string>;

std::vector<DirEntry> ListAll(Files& files, const std::string& pattern, uint32_t with) {
  std::vector<DirEntry> entries;
  auto listing = files.List(pattern, with);
  DirEntry entry;
  while (listing->Next(entry)) entries.push_back(entry);
  return entries;
}

Strings Names(const std::vector<DirEntry>& entries) {
  Strings names;
  for (const DirEntry& entry : entries) names.push_back(entry.name);
  return names;
}

class PosixListingTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  PosixListingTest() : DriveSandbox("C=") {}

};

// The names are chosen so that byte order and capital order differ. The expected orders compare
// names in capitals: "_UNDER" comes after "ZETA" because '_' (0x5F) is above 'Z' (0x5A). "!bang"
// comes first because '!' (0x21) is the lowest, and ".git" falls between "!bang" and "A.txt"
// because '.' (0x2E) lies between them.
TEST_F(PosixListingTest, FolderOrderAndFilters) {
  for (const char* name : {"b.txt", "A.txt", "_under", "Zeta", "!bang", "a.txt.bak", ".hidden"})
    WriteFile(Native(std::string("app/") + name), "x");
  MakeDirs(Native("app/sub"));
  MakeDirs(Native("app/.git"));
  // The fifo and the dot entries appear only in the case that asks for hidden and system entries
  // together, so these cases cannot tell which of the two bits lets each one in.
  ASSERT_EQ(mkfifo(Native("app/pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* pattern;
    uint32_t with;
    Strings names;
  };
  // With only kAttrDirectory, "sub" joins the list but ".git" does not, and "." and ".." lead. The
  // missing folder and the missing drive expect an empty listing, so List must yield nothing there
  // rather than throw.
  const Case cases[] = {
      {"files only", "C:\\app\\*.*", 0,
       {"!bang", "A.txt", "a.txt.bak", "b.txt", "Zeta", "_under"}},
      {"with folders: dots first, then names in capitals", "C:\\app\\*.*", kAttrDirectory,
       {".", "..", "!bang", "A.txt", "a.txt.bak", "b.txt", "sub", "Zeta", "_under"}},
      {"hidden and system entries when asked for", "C:\\app\\*.*",
       kAttrDirectory | kAttrHidden | kAttrSystem,
       {".", "..", "!bang", ".git", ".hidden", "A.txt", "a.txt.bak", "b.txt", "pipe", "sub",
        "Zeta", "_under"}},
      {"a mask, without regard to case", "C:\\app\\*.TXT", 0, {"A.txt", "b.txt"}},
      {"the folder spelled in other capitals", "C:\\APP\\*.txt", 0, {"A.txt", "b.txt"}},
      {"a folder that is not there", "C:\\none\\*.*", kAttrDirectory, {}},
      {"a drive that is not there", "Q:\\*.*", kAttrDirectory, {}},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the case's name, since all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(ListAll(files_, c.pattern, c.with)), c.names);
  }
}

TEST_F(PosixListingTest, AttributesOfListedEntries) {
  WriteFile(Native("app/file"), "x");
  MakeDirs(Native("app/dir"));
  ASSERT_EQ(mkfifo(Native("app/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink(Native("app/dir").c_str(), Native("app/to_dir").c_str()), 0);
  ASSERT_EQ(symlink(Native("app/file").c_str(), Native("app/to_file").c_str()), 0);
  ASSERT_EQ(symlink(Native("app/none").c_str(), Native("app/dangling").c_str()), 0);
  // Asking for all three bits lists every planted kind of entry, the fifo included, so each can be
  // looked up by name.
  const uint32_t all = kAttrDirectory | kAttrHidden | kAttrSystem;
  std::vector<DirEntry> entries = ListAll(files_, "C:\\app\\*.*", all);
  // An unlisted name records a failure and returns 0, which matches none of the expectations
  // below.
  auto attributes_of = [&](const std::string& name) -> uint32_t {
    for (const DirEntry& entry : entries)
      if (entry.name == name) return entry.attributes;
    ADD_FAILURE() << name << " not listed";
    return 0;
  };
  // A plain file carries exactly the archive bit and nothing else.
  EXPECT_EQ(attributes_of("file"), uint32_t{kAttrArchive});
  EXPECT_EQ(attributes_of("dir"), uint32_t{kAttrDirectory});
  // Only the system bit is checked for the fifo; its other bits are left free.
  EXPECT_EQ(attributes_of("pipe") & kAttrSystem, uint32_t{kAttrSystem});
  // Links are reparse points whatever they point to. Only the link to a folder adds the directory
  // bit, and a dangling link gets the reparse bit alone.
  EXPECT_EQ(attributes_of("to_dir"), uint32_t{kAttrDirectory | kAttrReparsePoint});
  EXPECT_EQ(attributes_of("to_file"), uint32_t{kAttrReparsePoint});
  EXPECT_EQ(attributes_of("dangling"), uint32_t{kAttrReparsePoint});
}

TEST_F(PosixListingTest, DriveRootListsNoDots) {
  MakeDirs(Native("sub"));
  // Both spellings name the drive's root, one by climbing back out of "sub", and both must list no
  // "." or "..". A subfolder lists only those two.
  for (const char* pattern : {"C:\\*.*", "C:\\sub\\..\\*.*"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(Names(ListAll(files_, pattern, kAttrDirectory)), Strings{"sub"});
  }
  EXPECT_EQ(Names(ListAll(files_, "C:\\sub\\*.*", kAttrDirectory)), Strings({".", ".."}));
}

// A name with "\" would name another path in the tool's Windows form.
TEST_F(PosixListingTest, NamesWithABackslashAreLeftOut) {
  // In C++ "\\" is one character, so the native name holds a literal backslash.
  WriteFile(Native("app/a\\b"), "x");
  WriteFile(Native("app/plain"), "x");
  EXPECT_EQ(Names(ListAll(files_, "C:\\app\\*.*", 0)), Strings{"plain"});
}

// A listing is read once: changes afterwards do not show, and two listings
// of the same folder keep their own places.
TEST_F(PosixListingTest, ListingsAreIndependent) {
  WriteFile(Native("app/one"), "x");
  WriteFile(Native("app/two"), "x");
  auto first = files_.List("C:\\app\\*.*", 0);
  DirEntry entry;
  ASSERT_TRUE(first->Next(entry));
  EXPECT_EQ(entry.name, "one");
  // The second listing opens after the first has yielded "one", and "three" is written after the
  // second listing opens. Neither listing ever yields it, and neither disturbs the other's
  // position.
  auto second = files_.List("C:\\app\\*.*", 0);
  WriteFile(Native("app/three"), "x");
  ASSERT_TRUE(second->Next(entry));
  EXPECT_EQ(entry.name, "one");
  ASSERT_TRUE(first->Next(entry));
  EXPECT_EQ(entry.name, "two");
  EXPECT_FALSE(first->Next(entry));
}

// Another filesystem mounted in a folder shows as a reparse point, the way a
// volume mounted in a folder does on Windows, so a search can stay on its
// drive. The machine's own mounts serve: /proc is one wherever it exists.
TEST(PosixListingMountTest, MountPointsAreReparsePoints) {
  struct stat root, proc;
  // Equal st_dev values mean /proc is on the root's filesystem, so there is no mount to observe.
  if (stat("/", &root) != 0 || stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
    GTEST_SKIP() << "/proc is not a filesystem of its own here";
  // Maps C to the machine's root, so C:\proc is /proc.
  DriveTable table = DriveTable::Parse("C=/");
  PosixFiles files(table);
  bool seen_proc = false;
  for (const DirEntry& entry : ListAll(files, "C:\\*.*", kAttrDirectory)) {
    if (entry.name != "proc") continue;
    seen_proc = true;
    EXPECT_EQ(entry.attributes, uint32_t{kAttrDirectory | kAttrReparsePoint});
  }
  EXPECT_TRUE(seen_proc);
  // A folder on the same filesystem is a plain folder.
  testing::DriveSandbox local;
  // Only "b" is made inside "a", so with "." and ".." sorted first, back() is b's entry.
  MakeDirs(local.Native("a/b"));
  EXPECT_EQ(ListAll(local.files_, "C:\\a\\*.*", kAttrDirectory).back().attributes,
            uint32_t{kAttrDirectory});
}

// A bind mount keeps the filesystem of its source: only the mount tells it
// apart. Shown in a child with a mount namespace of its own.
TEST_F(PosixListingTest, BindMountIsAReparsePoint) {
  MakeDirs(Native("app/bound"));
  MakeDirs(Native("app/plain"));
  MakeDirs(Native("elsewhere/inside"));
  // The mount is made in a child with its own mount namespace. Making "/" recursively private
  // keeps the bind mount from propagating to any other namespace.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(Native("elsewhere").c_str(), Native("app/bound").c_str(), nullptr, MS_BIND,
              nullptr) != 0)
      _exit(77);
    std::vector<DirEntry> entries = ListAll(files_, "C:\\app\\*.*", kAttrDirectory);
    uint32_t bound = 0, plain = 0;
    for (const DirEntry& entry : entries) {
      if (entry.name == "bound") bound = entry.attributes;
      if (entry.name == "plain") plain = entry.attributes;
    }
    // The child's exit code only carries pass or fail, so the attributes are printed to stderr for
    // the parent's failure message to point to.
    std::fprintf(stderr, "bound %#x, plain %#x\n", bound, plain);
    // _exit ends the child without running atexit handlers or the test framework's teardown a
    // second time.
    _exit(bound == (kAttrDirectory | kAttrReparsePoint) && plain == kAttrDirectory ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own for this process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the attributes printed above";
}

TEST_F(PosixListingTest, CanOpenForReading) {
  WriteFile(Native("app/file.exe"), "MZ");
  MakeDirs(Native("app/dir.exe"));
  ASSERT_EQ(mkfifo(Native("app/pipe.exe").c_str(), 0644), 0);
  EXPECT_TRUE(files_.CanOpenForReading("C:\\app\\file.exe"));
  // The path is matched to the disk's spelling regardless of case, as in the listing.
  EXPECT_TRUE(files_.CanOpenForReading("c:\\APP\\FILE.EXE"));
  EXPECT_FALSE(files_.CanOpenForReading("C:\\app\\dir.exe"));
  // A folder and a missing name both give false rather than an error.
  EXPECT_FALSE(files_.CanOpenForReading("C:\\app\\missing.exe"));
  // A named pipe without a writer: no, and at once.
  EXPECT_FALSE(files_.CanOpenForReading("C:\\app\\pipe.exe"));
}

TEST(DriveTablePathsTest, AsWrittenAndResolved) {
  TempDir dir;
  MakeDirs(dir.Sub("Prog/Sub"));
  // The two drives are separated by ';'. D's folder is never created, yet its path is still
  // converted.
  DriveTable table = DriveTable::Parse("C=" + dir.Path() + ";D=/srv/d");
  struct Case {
    const char* path;
    std::string as_written;
    std::string resolved;
  };
  // The as-written form keeps the spelling and its trailing backslash, while the resolved form
  // takes the disk's capitals. For example, "prog\SUB\" becomes "prog/SUB/" as written but
  // "Prog/Sub/" resolved. A missing last part ("none") keeps its own spelling after resolved
  // parents, and "." and ".." are collapsed in both forms.
  const Case cases[] = {
      {"C:\\Prog\\Sub", dir.Sub("Prog/Sub"), dir.Sub("Prog/Sub")},
      {"C:\\prog\\SUB\\", dir.Sub("prog/SUB/"), dir.Sub("Prog/Sub/")},
      {"C:\\Prog\\sub\\none", dir.Sub("Prog/sub/none"), dir.Sub("Prog/Sub/none")},
      {"C:\\PROG\\..\\Prog\\.\\Sub", dir.Sub("Prog/Sub"), dir.Sub("Prog/Sub")},
      {"c:\\", dir.Path() + "/", dir.Path() + "/"},
      {"D:\\x", "/srv/d/x", "/srv/d/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(table.ToNativeAsWritten(c.path), c.as_written);
    EXPECT_EQ(table.ToNative(c.path), c.resolved);
  }
  // A drive letter absent from the table gives nullopt, not a path.
  EXPECT_EQ(table.ToNativeAsWritten("Q:\\x"), std::nullopt);
  EXPECT_TRUE(table.IsDriveFolder(dir.Path()));
  // A trailing slash on a drive's folder still counts as the drive's folder; a folder inside a
  // drive does not.
  EXPECT_TRUE(table.IsDriveFolder(dir.Path() + "/"));
  EXPECT_FALSE(table.IsDriveFolder(dir.Sub("Prog")));
  EXPECT_TRUE(table.IsDriveFolder("/srv/d"));
}

// Relative paths stay on the drives: from the working folder when a drive
// holds it, from the current drive's root when none does, never above a
// drive's root. Network paths belong to no drive.
TEST(DriveTablePathsTest, RelativeAndNetworkPaths) {
  TempDir dir;
  MakeDirs(dir.Sub("c/Prog/Sub"));
  MakeDirs(dir.Sub("outside"));
  DriveTable table = DriveTable::Parse("C=" + dir.Sub("c") + ";D=/srv/d");
  // chdir changes the working folder of the whole test process, so it is saved here and restored
  // at the end.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  struct Case {
    const char* working_folder;
    const char* path;
    std::optional<std::string> resolved;
  };
  // From c/Prog, four ".." steps climb only as far as C's root, giving c/x. From "outside", which
  // no drive holds, "dati" starts at the current drive's root, giving c/dati. Both network forms,
  // including one starting "\/", give nullopt.
  const Case cases[] = {
      {"c/Prog", "Sub\\f", dir.Sub("c/Prog/Sub/f")},
      {"c/Prog", "..\\..\\..\\..\\x", dir.Sub("c/x")},
      {"c/Prog/Sub", "..\\dati\\", dir.Sub("c/Prog/dati/")},
      {"outside", "dati", dir.Sub("c/dati")},
      {"outside", "..\\..\\..\\", dir.Sub("c") + "/"},
      {"c/Prog", "\\\\server\\share\\dati", std::nullopt},
      {"c/Prog", "\\/server/share", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.working_folder) + " + " + c.path);
    ASSERT_EQ(chdir(dir.Sub(c.working_folder).c_str()), 0);
    // ToNative reads the working folder at the moment of each call, after the chdir above.
    EXPECT_EQ(table.ToNative(c.path), c.resolved);
  }
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
}  // namespace qd
