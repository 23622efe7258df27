// cUnzip over the real unzip library, on archives made at test time.
#ifdef QDLULIR_HAVE_UNZIP_LIBRARY

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_library.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"
#include "unzip/c_unzip.h"
#include "ziplib/unzip_codes.h"

namespace qd::testing {
namespace {

// Writes the archive "pkg.zip" with Python's zipfile, and "manifest.txt" with
// one line per entry: path|size|compressed size|crc|y|m|d|H|M|method.
constexpr const char* kMakeArchive = R"PY(
import random, sys, zipfile
folder = sys.argv[1]
rnd = random.Random(7)
entries = [
    ("readme.txt", (2024, 2, 29, 13, 5, 44), zipfile.ZIP_DEFLATED, b"hello, archive\n" * 200),
    ("docs/guide.txt", (2023, 12, 31, 23, 59, 58), zipfile.ZIP_STORED, b"line one\r\nline two\r\n"),
    ("docs/sub/data.bin", (2010, 6, 1, 8, 0, 0), zipfile.ZIP_DEFLATED, rnd.randbytes(5000)),
    ("with space.txt", (2020, 1, 2, 3, 4, 6), zipfile.ZIP_DEFLATED, b""),
    ("citt\u00e0/perch\u00e9.txt", (2022, 7, 8, 9, 10, 12), zipfile.ZIP_DEFLATED, b"utf-8 name\n"),
]
with zipfile.ZipFile(folder + "/pkg.zip", "w") as archive:
    archive.writestr(zipfile.ZipInfo("docs/sub/", (2010, 6, 1, 8, 0, 0)), b"")
    for name, date, method, data in entries:
        info = zipfile.ZipInfo(name, date)
        info.compress_type = method
        archive.writestr(info, data)
    archive.comment = b"package comment"
with zipfile.ZipFile(folder + "/pkg.zip") as archive, open(folder + "/manifest.txt", "w", encoding="utf-8") as out:
    for info in archive.infolist():
        if info.is_dir():
            continue
        method = "Stored" if info.compress_type == zipfile.ZIP_STORED else "Deflated"
        out.write("|".join(str(v) for v in [info.filename, info.file_size, info.compress_size, info.CRC, *info.date_time[:5], method]) + "\n")
        with open(folder + "/expected_" + info.filename.replace("/", "_"), "wb") as data:
            data.write(archive.read(info))
)PY";

// The script path is quoted for the shell, but arguments are passed as given, so callers quote
// them; a non-zero exit status is a fatal failure reported with the command.
void RunPython(const TempDir& tmp, const std::string& script, const std::string& arguments) {
  WriteFile(tmp.Sub("make.py"), script);
  const std::string command = "python3 '" + tmp.Sub("make.py") + "' " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// getline yields no empty part after a trailing separator, so "a\nb\n" splits into two parts;
// empty input gives an empty vector.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(line);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// Members are built in declaration order, and the constructor relies on it: table_ before files_,
// and files_, process_, loader_ and code_page_ before environment_.
class ArchiveTest : public ::testing::Test {
 protected:
  // "C=/" maps drive C to the root, so every absolute POSIX path has a drive form.
  ArchiveTest() : table_(DriveTable::Parse("C=/")), files_(table_), environment_(files_, process_, loader_, code_page_) {
    process_.executable_folder = table_.ToWindows(QDLULIR_BIN_DIR);
    process_.executable_name = "qdLuLir";
  }

  void SetUp() override {
    // The archive and expected files are made afresh for every test, and the temporary path is
    // passed as one quoted argument.
    RunPython(tmp_, kMakeArchive, "'" + tmp_.Path() + "'");
    MakeDirs(tmp_.Sub("dest"));
  }

  // The drive-form path of a file in the temporary folder.
  std::string Windows(const std::string& relative) { return table_.ToWindows(tmp_.Sub(relative)); }
  // Flattens as the script does, so "docs/sub/data.bin" reads "expected_docs_sub_data.bin".
  std::string Expected(const std::string& path) {
    std::string flat = path;
    for (char& c : flat) {
      if (c == '/') c = '_';
    }
    return ReadFile(tmp_.Sub("expected_" + flat));
  }

  TempDir tmp_;
  DriveTable table_;
  PosixFiles files_;
  FakeProcess process_;
  PosixLibraryLoader loader_;
  PosixCodePage code_page_;
  UnzipEnvironment environment_;
};

TEST_F(ArchiveTest, ListingShowsWhatTheMakerWrote) {
  cUnzip unzip(environment_);
  unzip.ZipFile(Windows("pkg.zip"));
  ASSERT_EQ(unzip.Directory(), 0);

  // The manifest ends with a newline, so Split gives one line per file entry, and the script skips
  // the "docs/sub/" folder entry.
  std::vector<std::string> lines = Split(ReadFile(tmp_.Sub("manifest.txt")), '\n');
  ASSERT_EQ(unzip.FileCount(),
            static_cast<int32_t>(lines.size()));  // the folder entry is not listed
  for (int32_t i = 1; i <= unzip.FileCount(); ++i) {
    std::vector<std::string> f = Split(lines[static_cast<size_t>(i) - 1], '|');
    ASSERT_EQ(f.size(), 10u);
    SCOPED_TRACE(f[0]);
    // A path splits at its last slash into name and folder with backslashes: "docs/sub/data.bin"
    // gives "data.bin" in "docs\sub"; a path with no slash has an empty folder.
    std::string path = f[0], folder;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
      folder = path.substr(0, slash);
      for (char& c : folder) {
        if (c == '/') c = '\\';
      }
      path = path.substr(slash + 1);
    }
    EXPECT_EQ(unzip.Filename(i), path);
    EXPECT_EQ(unzip.FileDirectory(i), folder);
    EXPECT_EQ(unzip.FileSize(i), std::stoi(f[1]));
    EXPECT_EQ(unzip.FileCRC(i), static_cast<uint32_t>(std::stoul(f[3])));
    // Only five date fields are in the manifest, and the listed seconds are expected as 0:
    // 13:05:44 reads back as 13:05:00.
    EXPECT_EQ(unzip.FileDate(i), (UnzipDateTime{std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]),
                                                std::stoi(f[7]), std::stoi(f[8]), 0}));
    EXPECT_EQ(unzip.FileCompressionMethod(i), f[9]);
    EXPECT_FALSE(unzip.FileEncrypted(i));
    EXPECT_TRUE(unzip.FileSelected(i));
    // The ratio is rounded to a percent: the packed size is near the real
    // one (an empty entry has ratio 0 whatever its compressed form holds).
    const int32_t size = std::stoi(f[1]);
    if (size > 0) {
      // A ratio rounded to a percent can shift the packed size by up to one percent of the size,
      // so 3000 bytes allow a difference of 31.
      EXPECT_NEAR(unzip.FilePackedSize(i), std::stoi(f[2]), size / 100 + 1);
    }
  }
}

TEST_F(ArchiveTest, DefaultExtractionWritesEveryEntryIntoTheDestination) {
  cUnzip unzip(environment_);
  unzip.ZipFile(Windows("pkg.zip"));
  // No Directory call is made first, so nothing is listed and the whole archive is extracted.
  unzip.UnzipFolder(Windows("dest"));
  EXPECT_FALSE(unzip.Unzip());  // false: the library reported no problem

  // Without UseFolderNames every entry lands directly in the destination.
  for (const std::string path : {"readme.txt", "docs/guide.txt", "docs/sub/data.bin",
                                 "with space.txt", "citt\u00e0/perch\u00e9.txt"}) {
    SCOPED_TRACE(path);
    // With no slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    ASSERT_TRUE(NativeExists(tmp_.Sub("dest/" + name)));
    EXPECT_EQ(ReadFile(tmp_.Sub("dest/" + name)), Expected(path));
  }
  EXPECT_FALSE(NativeExists(tmp_.Sub("dest/docs")));
}

TEST_F(ArchiveTest, SelectedEntriesExtractWithTheirFolders) {
  cUnzip unzip(environment_);
  unzip.ZipFile(Windows("pkg.zip"));
  ASSERT_EQ(unzip.Directory(), 0);
  for (int32_t i = 1; i <= unzip.FileCount(); ++i) {
    // FileDirectory gives folders with backslashes, so the nested folder is matched as
    // "docs\\sub".
    unzip.FileSelected(i,
                       unzip.FileDirectory(i) == "docs" || unzip.FileDirectory(i) == "docs\\sub");
  }
  unzip.UseFolderNames(true);
  unzip.UnzipFolder(Windows("dest"));
  EXPECT_FALSE(unzip.Unzip());

  EXPECT_EQ(ReadFile(tmp_.Sub("dest/docs/guide.txt")), Expected("docs/guide.txt"));
  EXPECT_EQ(ReadFile(tmp_.Sub("dest/docs/sub/data.bin")), Expected("docs/sub/data.bin"));
  EXPECT_FALSE(NativeExists(tmp_.Sub("dest/readme.txt")));
  EXPECT_FALSE(NativeExists(tmp_.Sub("dest/with space.txt")));
}

TEST_F(ArchiveTest, EventsFollowTheExtractionAndCancelStopsIt) {
  cUnzip unzip(environment_);
  unzip.ZipFile(Windows("pkg.zip"));
  unzip.UnzipFolder(Windows("dest"));
  unzip.UseFolderNames(true);
  unzip.MessageLevel(1);
  std::vector<std::string> progress, asked;
  unzip.Progress = [&](int32_t count, const std::string& message) {
    EXPECT_EQ(count, 1);
    progress.push_back(message);
  };
  // The Cancel handler gets entry names in library slash form and stops only at "with space.txt";
  // readme.txt comes earlier in the archive, so it is already out.
  unzip.Cancel = [&](const std::string& message, bool& cancel) {
    asked.push_back(message);
    cancel = message == "with space.txt";
  };
  EXPECT_TRUE(unzip.Unzip());  // stopped: a non-zero code

  ASSERT_FALSE(asked.empty());
  // Being last shows no question followed the stop.
  EXPECT_EQ(asked.back(), "with space.txt");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "docs/sub/data.bin"), asked.end());
  EXPECT_FALSE(NativeExists(tmp_.Sub("dest/with space.txt")));
  EXPECT_TRUE(NativeExists(tmp_.Sub("dest/readme.txt")));
  // Progress messages carry "\" where the library wrote "/".
  bool saw_folder = false;
  for (const std::string& message : progress) {
    EXPECT_EQ(message.find('/'), std::string::npos) << message;
    saw_folder = saw_folder || message.find("docs\\sub\\data.bin") != std::string::npos;
  }
  EXPECT_TRUE(saw_folder);
}

TEST_F(ArchiveTest, OverwriteQuestionsGoToTheClient) {
  struct Case {
    std::string name;
    bool handled;
    int32_t answer;
    bool replaced;
  };
  // Each case gets a new cUnzip and finds guide.txt holding "old"; a handler first sees the value
  // 100 and gets the name in backslash form.
  const Case cases[] = {
      {"no handler: the default keeps the file", false, 0, false},
      {"answered yes", true, kOverwriteYes, true},
      {"answered no", true, kOverwriteNo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten each case, since a replacing case leaves the extracted text behind.
    WriteFile(tmp_.Sub("dest/docs/guide.txt"), "old");
    cUnzip unzip(environment_);
    unzip.ZipFile(Windows("pkg.zip"));
    unzip.UnzipFolder(Windows("dest"));
    unzip.UseFolderNames(true);
    unzip.PromptToOverwrite(true);
    std::vector<std::string> asked;
    if (c.handled) {
      unzip.OverwritePrompt = [&](const std::string& file, int32_t& response) {
        EXPECT_EQ(response, 100);
        asked.push_back(file);
        response = c.answer;
      };
    }
    unzip.Unzip();
    EXPECT_EQ(ReadFile(tmp_.Sub("dest/docs/guide.txt")),
              c.replaced ? Expected("docs/guide.txt") : std::string("old"));
    if (c.handled) {
      ASSERT_FALSE(asked.empty());
      EXPECT_NE(std::find(asked.begin(), asked.end(), "docs\\guide.txt"), asked.end());
    }
  }
}

TEST_F(ArchiveTest, PasswordsComeFromTheClient) {
  WriteFile(tmp_.Sub("plain/secret.txt"), "the secret text\n");
  // Needs 7z on the path; the password holds an inner blank, which the third case keeps while the
  // blanks around it go.
  const std::string command = "cd '" + tmp_.Sub("plain") +
                              "' && 7z a -tzip -mem=ZipCrypto -p'open sesame' '" +
                              tmp_.Sub("locked.zip") + "' secret.txt > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  struct Case {
    std::string name;
    bool handled;
    std::string password;
    bool extracted;
  };
  const Case cases[] = {
      {"no handler refuses", false, "", false},
      {"blanks only refuse", true, "   ", false},
      {"given with blanks around", true, "  open sesame ", true},  // inner blank kept
      {"wrong", true, "closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is emptied each case so an earlier extraction cannot satisfy the checks.
    RemoveTree(tmp_.Sub("dest"));
    MakeDirs(tmp_.Sub("dest"));
    cUnzip unzip(environment_);
    unzip.ZipFile(Windows("locked.zip"));
    ASSERT_EQ(unzip.Directory(), 0);
    ASSERT_EQ(unzip.FileCount(), 1);
    EXPECT_TRUE(unzip.FileEncrypted(1));
    int asked = 0;
    if (c.handled) {
      // The second handler argument is left as it comes.
      unzip.PasswordRequest = [&](std::string& password, bool&) {
        ++asked;
        password = c.password;
      };
    }
    unzip.UnzipFolder(Windows("dest"));
    EXPECT_EQ(unzip.Unzip(), !c.extracted);
    EXPECT_EQ(NativeExists(tmp_.Sub("dest/secret.txt")), c.extracted);
    if (c.extracted) {
      EXPECT_EQ(ReadFile(tmp_.Sub("dest/secret.txt")), "the secret text\n");
    }
    if (c.handled) {
      EXPECT_GE(asked, 1);
    }
  }
}

TEST_F(ArchiveTest, MissingArchiveIsAResultNotAnError) {
  cUnzip unzip(environment_);
  unzip.ZipFile(Windows("absent.zip"));
  // A missing archive gives -1 from Directory and true from Unzip, raises no error, and leaves the
  // list empty.
  EXPECT_EQ(unzip.Directory(), -1);
  unzip.UnzipFolder(Windows("dest"));
  EXPECT_TRUE(unzip.Unzip());
  EXPECT_EQ(unzip.FileCount(), 0);
}

TEST_F(ArchiveTest, VersionComesFromTheLibrary) {
  cUnzip unzip(environment_);
  int32_t major = -1, minor = -1, revision = -1;
  UnzipDateTime date;
  std::string extra;
  unzip.GetVersion(major, minor, revision, date, extra);
  EXPECT_GE(major, 1);
  EXPECT_GE(minor, 0);
  EXPECT_GE(revision, 0);
  EXPECT_EQ(extra, std::string(10, ' '));  // a release has no beta text
}

}  // namespace
}  // namespace qd::testing

#endif  // QDLULIR_HAVE_UNZIP_LIBRARY
