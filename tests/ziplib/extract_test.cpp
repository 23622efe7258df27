// Extraction and testing with each option, on archives made by real writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include "support_lib/temp_dir.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_request.h"
#include "ziplib/zip_system.h"
#include "ziplib_test_support.h"

namespace qd::ziplib::testing {
namespace {

using qd::testing::ReadFile;
using qd::testing::TempDir;
using qd::testing::WriteFile;

// Seeds a Mersenne Twister with a fixed value, so the same seed gives the same bytes on every run
// and the source tree can be rebuilt identically. Each char keeps only the low byte of one 32-bit
// draw.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A tree with text, random data past the decoder's buffer size, an empty
// file, nested and non-ASCII names.
void MakeSourceTree(const std::string& root) {
  // 60000 distinct numbered lines of 24 to 29 bytes each, about 1.7 MB of very compressible text.
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "riga " + std::to_string(i) + " del file di prova\n";
  WriteFile(root + "/testo.txt", text);
  // 2,500,000 incompressible bytes. Seeds 7 and 8 differ, so this file and piccolo.bin never share
  // content.
  WriteFile(root + "/dati/casuale.bin", RandomBytes(2'500'000, 7));
  // A zero-length entry, which every writer must still list and the extractor must still create.
  WriteFile(root + "/dati/vuoto.txt", "");
  // Non-ASCII folder and file names, taken as UTF-8 from the source literal.
  WriteFile(root + "/dati/profondo/più/giù.txt", "è così\n");
  WriteFile(root + "/piccolo.bin", RandomBytes(1000, 8));
}

// Turns on UseFolderNames, so entries keep their folders under the destination. Tests that want a
// flat result clear it again.
Request ExtractRequest(const std::string& archive, const std::string& destination) {
  Request request;
  request.archive = archive;
  request.destination = destination;
  request.options.UseFolderNames = 1;
  return request;
}

// Compares the listings with ASSERT first, so a missing or extra entry stops the test before any
// file is read. Entries ending in '/' are folders and have no content to compare. EXPECT_TRUE on
// == prints only the path on a mismatch, not megabytes of both files.
void ExpectSameTree(const std::string& expected, const std::string& actual) {
  ASSERT_EQ(Tree(actual), Tree(expected));
  for (const std::string& path : Tree(expected)) {
    if (path.back() == '/') continue;
    EXPECT_TRUE(ReadFile(expected + "/" + path) == ReadFile(actual + "/" + path)) << path;
  }
}

// "name bits" for every entry of `archive`, sorted by name, with the bits
// of the general-purpose flags that matter here: 1 encrypted, 8 sizes and
// CRC in a data descriptor after the data.
std::string EntryFlags(const std::string& archive) {
  // Python prints each name with flag_bits & 9, e.g. "one.txt 9" for an entry that is encrypted
  // and has a data descriptor. The quoted path is appended after the closing single quote, so it
  // reaches the script as sys.argv[1].
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
      " print(i.filename, i.flag_bits & 9)' " +
      Quote(archive);
  // If popen fails the result stays empty, and the callers' comparisons fail instead of crashing.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    pclose(pipe);
  }
  // All of the pipe's output, read until fread returns 0.
  return out;
}

// One archive writer to try. The command is run after a cd into the source folder.
struct Writer {
  const char* name;
  const char* command;  // run in the source folder; writes ../w.zip
  // When set, the test checks the flags of every file entry: exactly the descriptor bit, without
  // encryption.
  bool descriptors;     // every file entry has a data descriptor
};

// Each writer stores the same five-file tree in its own way: different compression choices, folder
// entries, extra fields and data descriptors.
const Writer kWriters[] = {
    {"python zipfile",
     "python3 -c \"import zipfile,os\nwith zipfile.ZipFile('../w.zip','w',zipfile.ZIP_DEFLATED) as "
     "z:\n"
     " [z.write(os.path.join(d,f), os.path.relpath(os.path.join(d,f))) for d,_,fs in os.walk('.') "
     "for f in fs]\"",
     false},
    {"python zipfile streamed (data descriptors)",
     "python3 -c \"import zipfile,os,sys\nclass S:\n def __init__(s,f): s.f=f\n def write(s,b): "
     "return s.f.write(b)\n def flush(s): s.f.flush()\n"
     "out=S(open('../w.zip','wb'))\nwith zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED) as z:\n"
     " [z.write(os.path.join(d,f), os.path.relpath(os.path.join(d,f))) for d,_,fs in os.walk('.') "
     "for f in fs]\"",
     true},
    {"bsdtar", "bsdtar --format zip -cf ../w.zip *", true},
    {"7z", "7z a -tzip ../w.zip * >/dev/null", false},
    {"7z stored", "7z a -tzip -mx=0 ../w.zip * >/dev/null", false},
    // A tree as the common command-line zipper writes it to a file: folder
    // entries, Unix modes, extended-timestamp and Unix-owner extra fields,
    // small files stored, no data descriptors.
    {"python zipfile in the layout of a Unix zipper", R"SH(python3 - <<'PY'
import os, struct, zipfile
with zipfile.ZipFile('../w.zip', 'w') as z:
    for d, folders, files in os.walk('.'):
        for name in sorted(folders) + sorted(files):
            path = os.path.relpath(os.path.join(d, name))
            st = os.stat(path)
            zi = zipfile.ZipInfo.from_file(path)
            zi.extra = (struct.pack('<HHBI', 0x5455, 5, 1, int(st.st_mtime)) +
                        struct.pack('<HHBBIBI', 0x7875, 11, 1, 4, st.st_uid, 4, st.st_gid))
            if zi.is_dir():
                z.writestr(zi, b'')
                continue
            zi.compress_type = zipfile.ZIP_DEFLATED if st.st_size > 100 else zipfile.ZIP_STORED
            z.writestr(zi, open(path, 'rb').read())
PY
)SH",
     false},
    // 7z writing to standard output cannot go back to a header: every file
    // entry carries a data descriptor.
    {"7z to a pipe (data descriptors)", "7z a -tzip -so w.zip . | cat > ../w.zip", true},
};

// Every writer's archive is extracted twice, once per thread setting, and each result must equal
// the source tree byte for byte.
TEST(Extract, ArchivesOfEveryWriterComeOutByteForByte) {
  TempDir tmp;
  MakeSourceTree(tmp.Sub("src"));
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    // Removed first because 7z a adds to an archive that already exists instead of replacing it.
    std::filesystem::remove(tmp.Sub("w.zip"));
    Shell("cd " + Quote(tmp.Sub("src")) + " && " + writer.command);
    // For descriptor writers, each non-folder entry must show bits "8", and the count must be 5,
    // the files MakeSourceTree writes. Folder names end in '/' and are skipped.
    if (writer.descriptors) {
      std::istringstream entries(EntryFlags(tmp.Sub("w.zip")));
      int files = 0;
      for (std::string name, bits; entries >> name >> bits;) {
        if (name.back() == '/') continue;
        EXPECT_EQ(bits, "8") << name;
        ++files;
      }
      EXPECT_EQ(files, 5);
    }
    // Decoding on the calling thread with named temporary files, then on
    // workers with nameless files.
    for (int threads : {0, 2}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      SetWorkerThreadsForTesting(threads);
      AllowNamelessFiles(threads != 0);
      // A separate output folder per thread count, removed after the comparison so the next writer
      // starts empty.
      const std::string out = tmp.Sub("out-" + std::to_string(threads));
      Session session;
      EXPECT_EQ(RunRequest(ExtractRequest(tmp.Sub("w.zip"), out), &session), kUnzipOk)
          << session.AllText();
      ExpectSameTree(tmp.Sub("src"), out);
      qd::testing::RemoveTree(out);
    }
    // Puts both settings back after each writer, so the next writer and later tests don't inherit
    // two workers.
    SetWorkerThreadsForTesting(-1);
    AllowNamelessFiles(true);
  }
}

// With folder names off, the folder entry d/ creates nothing and d/e/inner.txt lands at the top of
// the destination.
TEST(Extract, WithoutFolderNamesEverythingGoesIntoTheDestination) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('a.zip', [('top.txt', b'1'), ('d/', b''), ('d/e/inner.txt', b'2')])
)PY");
  Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out"));
  request.options.UseFolderNames = 0;
  ASSERT_EQ(RunRequest(request), kUnzipOk);
  EXPECT_EQ(Tree(tmp.Sub("out")), (std::vector<std::string>{"inner.txt", "top.txt"}));
}

// Spaces become underscores in the folder name as well as in the file name.
TEST(Extract, SpaceToUnderScoreRenamesFilesAndFolders) {
  TempDir tmp;
  Python(tmp.Path(), "write_zip('a.zip', [('my docs/a file.txt', b'x')])");
  Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out"));
  request.options.SpaceToUnderScore = 1;
  ASSERT_EQ(RunRequest(request), kUnzipOk);
  EXPECT_EQ(Tree(tmp.Sub("out")), (std::vector<std::string>{"my_docs/", "my_docs/a_file.txt"}));
}

// bad.zip overwrites the CRC-32 field, offset 16 of the second central header, so only b.txt is
// damaged.
TEST(Extract, TestZipWritesNothingAndFindsDamage) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('good.zip', [('a.txt', b'alpha' * 1000), ('b.txt', b'beta')], compression=zipfile.ZIP_DEFLATED)
data = open('good.zip', 'rb').read()
pos = central_headers(data)[1]
open('bad.zip', 'wb').write(patch(data, pos + 16, '<I', 0x12345678))
)PY");
  Request request = ExtractRequest(tmp.Sub("good.zip"), tmp.Sub("out"));
  // TestZip checks every entry without writing, so the destination folder is never created.
  // MessageLevel 1 makes each tested entry report a line.
  request.options.TestZip = 1;
  request.options.MessageLevel = 1;
  Session session;
  EXPECT_EQ(RunRequest(request, &session), kUnzipOk);
  EXPECT_FALSE(qd::testing::NativeExists(tmp.Sub("out")));
  EXPECT_NE(session.AllText().find("testing: a.txt   OK"), std::string::npos);

  request.archive = tmp.Sub("bad.zip");
  Session bad;
  // The damaged entry sets the code, yet a.txt is still tested and reported OK.
  EXPECT_EQ(RunRequest(request, &bad), kUnzipEntryCorrupt);
  EXPECT_NE(bad.AllText().find("b.txt: CRC error"), std::string::npos) << bad.AllText();
  EXPECT_NE(bad.AllText().find("testing: a.txt   OK"), std::string::npos);
}

// Existing a.txt and b.txt; the archive holds both, dated 2020.
struct OverwriteCase {
  const char* name;
  int32_t only_newer, overwrite, prompt;
  // true: disk files 16 years older than now; false: 4 years newer than now. Either way they fall
  // on a known side of the entries' time.
  bool existing_older;  // the files on disk are from 2010 (else 2030)
  std::vector<int32_t> answers;
  const char* a_after;  // "new" or "old"
  const char* b_after;
  size_t prompts;
  int32_t code;
};

// Example: "prompt, yes then no" asks about a.txt, replaces it on Yes, then asks about b.txt and
// keeps it on No, two prompts. "all" and "none" settle both files with one question. With
// only-newer, files newer than the entries are kept without asking, even when a prompt was
// requested.
TEST(Extract, ExistingFilesAreTreatedByTheOptionsAndAnswers) {
  const OverwriteCase cases[] = {
      {"nothing set keeps", 0, 0, 0, true, {}, "old", "old", 0, kUnzipOk},
      {"overwrite replaces", 0, 1, 0, true, {}, "new", "new", 0, kUnzipOk},
      {"overwrite wins over prompt", 0, 1, 1, true, {}, "new", "new", 0, kUnzipOk},
      {"prompt, default answer keeps", 0, 0, 1, true, {100, 100}, "old", "old", 2, kUnzipOk},
      {"prompt, yes then no",
       0,
       0,
       1,
       true,
       {kOverwriteYes, kOverwriteNo},
       "new",
       "old",
       2,
       kUnzipOk},
      {"prompt, all", 0, 0, 1, true, {kOverwriteAll}, "new", "new", 1, kUnzipOk},
      {"prompt, none", 0, 0, 1, true, {kOverwriteNone}, "old", "old", 1, kUnzipOk},
      {"prompt, cancel", 0, 0, 1, true, {kOverwriteCancel}, "old", "old", 1, kUnzipCancelled},
      {"prompt, unknown answer is the default", 0, 0, 1, true, {7, 7}, "old", "old", 2, kUnzipOk},
      {"only newer replaces older files", 1, 0, 0, true, {}, "new", "new", 0, kUnzipOk},
      {"only newer keeps newer files", 1, 1, 0, false, {}, "old", "old", 0, kUnzipOk},
      {"only newer keeps newer files unasked", 1, 0, 1, false, {}, "old", "old", 0, kUnzipOk},
      {"only newer with prompt, default replaces",
       1,
       0,
       1,
       true,
       {100, kOverwriteNo},
       "new",
       "old",
       2,
       kUnzipOk},
  };
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('a.zip', [(info('a.txt', (2020, 5, 5, 10, 0, 0)), b'new'), (info('b.txt', (2020, 5, 5, 10, 0, 0)), b'new')])
)PY");
  // Every case runs with nameless and with named temporary files and must end the same way.
  for (bool nameless : {true, false}) {
    AllowNamelessFiles(nameless);
    for (const OverwriteCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nameless ? ", nameless files" : ", named files"));
      const std::string out = tmp.Sub("out");
      qd::testing::RemoveTree(out);
      for (const char* name : {"a.txt", "b.txt"}) {
        WriteFile(out + "/" + name, "old");
        // Shifts the file time by the offset measured on system_clock, because file_time_type's
        // clock may count from a different epoch.
        auto when = std::chrono::system_clock::now() +
                    std::chrono::hours(24 * 365 * (c.existing_older ? -16 : 4));
        std::filesystem::last_write_time(out + "/" + name,
                                         std::filesystem::file_time_type::clock::now() +
                                             (when - std::chrono::system_clock::now()));
      }
      Request request = ExtractRequest(tmp.Sub("a.zip"), out);
      request.options.ExtractOnlyNewer = c.only_newer;
      request.options.OverwriteExisting = c.overwrite;
      request.options.PromptToOverwrite = c.prompt;
      Session session;
      session.overwrite_answers = c.answers;
      EXPECT_EQ(RunRequest(request, &session), c.code) << session.AllText();
      EXPECT_EQ(ReadFile(out + "/a.txt"), c.a_after);
      EXPECT_EQ(ReadFile(out + "/b.txt"), c.b_after);
      // The first question must be about a.txt, so entries are handled in archive order.
      EXPECT_EQ(session.overwrite_names.size(), c.prompts);
      if (!session.overwrite_names.empty()) {
        EXPECT_EQ(session.overwrite_names[0], "a.txt");
      }
      // Exactly the two files remain, so no temporary file from a kept or cancelled entry is left
      // behind.
      EXPECT_EQ(Tree(out), (std::vector<std::string>{"a.txt", "b.txt"}));
    }
  }
  AllowNamelessFiles(true);
}

// tm_year counts from 1900 and tm_mon from 0, so these fields are the entry's own wall-clock time.
// tm_isdst -1 lets mktime decide on summer time, as for a local time.
TEST(Extract, WrittenFileTakesTheEntryTimeAndNoNewerEntryIsSkipped) {
  TempDir tmp;
  Python(tmp.Path(), "write_zip('a.zip', [(info('a.txt', (2020, 5, 5, 10, 0, 0)), b'new')])");
  Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out"));
  ASSERT_EQ(RunRequest(request), kUnzipOk);
  struct tm expected {};
  expected.tm_year = 120;
  expected.tm_mon = 4;
  expected.tm_mday = 5;
  expected.tm_hour = 10;
  expected.tm_isdst = -1;
  struct stat st;
  ASSERT_EQ(stat(tmp.Sub("out/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&expected));
  // Run again with only-newer: the entry is not newer than what it wrote.
  WriteFile(tmp.Sub("out/a.txt"), "changed");
  struct timespec times[2] = {{mktime(&expected), 0}, {mktime(&expected), 0}};
  utimensat(AT_FDCWD, tmp.Sub("out/a.txt").c_str(), times, 0);
  request.options.ExtractOnlyNewer = 1;
  request.options.OverwriteExisting = 1;
  ASSERT_EQ(RunRequest(request), kUnzipOk);
  EXPECT_EQ(ReadFile(tmp.Sub("out/a.txt")), "changed");
}

// Lone LF and lone CR each become CRLF, and existing CRLF pairs are left alone. binary.dat, with
// NUL bytes, is not converted at all.
TEST(Extract, ConvertCrToCrLfTouchesOnlyText) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('a.zip', [('unix.txt', b'uno\ndue\r\ntre\rquattro\n'),
                    ('binary.dat', b'\x00\x01\n\r\x02' * 10),
                    ('stored.txt', b'a\nb')], compression=zipfile.ZIP_DEFLATED)
)PY");
  Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out"));
  request.options.ConvertCRToCRLF = 1;
  Session session;
  ASSERT_EQ(RunRequest(request, &session), kUnzipOk) << session.AllText();
  EXPECT_EQ(ReadFile(tmp.Sub("out/unix.txt")), "uno\r\ndue\r\ntre\r\nquattro\r\n");
  EXPECT_EQ(ReadFile(tmp.Sub("out/stored.txt")), "a\r\nb");
  std::string binary;
  // The length argument is needed because the literal begins with a NUL, and the const char*
  // constructor would stop there.
  for (int i = 0; i < 10; ++i) binary += std::string("\x00\x01\n\r\x02", 5);
  EXPECT_EQ(ReadFile(tmp.Sub("out/binary.dat")), binary);

  // Run again without conversion and with overwrite on, so the file is replaced with the entry's
  // original bytes.
  request.options.ConvertCRToCRLF = 0;
  request.options.OverwriteExisting = 1;
  ASSERT_EQ(RunRequest(request), kUnzipOk);
  EXPECT_EQ(ReadFile(tmp.Sub("out/unix.txt")), "uno\ndue\r\ntre\rquattro\n");
}

// Patterns match the whole stored path: "*" crosses '/', "?" takes one character, and backslashes
// in a pattern match '/' in names. Folders appear in the tree only as parents of extracted files.
TEST(Extract, IncludeExcludeAndCaseSensitivity) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('a.zip', [(n, n.encode()) for n in ['README.TXT', 'docs/a.txt', 'docs/b.log', 'docs/sub/c.txt', 'x1.bin']])
)PY");
  struct Case {
    const char* name;
    std::vector<std::string> include, exclude;
    int32_t case_sensitive;
    std::vector<std::string> tree;
    int32_t code;
  };
  const Case cases[] = {
      {"all",
       {},
       {},
       0,
       {"README.TXT", "docs/", "docs/a.txt", "docs/b.log", "docs/sub/", "docs/sub/c.txt", "x1.bin"},
       kUnzipOk},
      {"star crosses folders",
       {"*.txt"},
       {},
       0,
       {"README.TXT", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/c.txt"},
       kUnzipOk},
      {"question mark", {"docs/?.*"}, {}, 0, {"docs/", "docs/a.txt", "docs/b.log"}, kUnzipOk},
      {"exclude", {}, {"docs/*"}, 0, {"README.TXT", "x1.bin"}, kUnzipOk},
      {"include minus exclude",
       {"docs/*"},
       {"*.log", "*/sub/*"},
       0,
       {"docs/", "docs/a.txt"},
       kUnzipOk},
      {"backslashes in patterns",
       {"docs\\sub\\c.txt"},
       {},
       0,
       {"docs/", "docs/sub/", "docs/sub/c.txt"},
       kUnzipOk},
      {"case-insensitive", {"readme.txt"}, {}, 0, {"README.TXT"}, kUnzipOk},
      {"case-sensitive misses",
       {"readme.txt", "docs/a.txt"},
       {},
       1,
       {"docs/", "docs/a.txt"},
       kUnzipNoMatch},
      {"case-sensitive exclude",
       {},
       {"*.txt"},
       1,
       {"README.TXT", "docs/", "docs/b.log", "x1.bin"},
       kUnzipOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp.Sub("out");
    qd::testing::RemoveTree(out);
    Request request = ExtractRequest(tmp.Sub("a.zip"), out);
    request.include = c.include;
    request.exclude = c.exclude;
    request.options.CaseSensitiveFileNames = c.case_sensitive;
    Session session;
    EXPECT_EQ(RunRequest(request, &session), c.code) << session.AllText();
    EXPECT_EQ(Tree(out), c.tree);
  }
}

// Level 0 prints nothing. Level 1 prints the archive comment and one line per entry, folders
// included. Level 2 adds a summary that counts only the two files.
TEST(Extract, MessageLevelsAndTheComment) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as zf:
    zf.comment = b'Commento'
    zf.writestr('d/', b'')
    zf.writestr('d/a.txt', b'a' * 100)
    zf.writestr(info('s.txt', method=zipfile.ZIP_STORED), b'x')
)PY");
  struct Case {
    int32_t level;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"Commento", "   creating: d/", "  inflating: d/a.txt", " extracting: s.txt"}},
      {2,
       {"Commento", "   creating: d/", "  inflating: d/a.txt", " extracting: s.txt",
        "2 entries extracted, 0 skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    qd::testing::RemoveTree(tmp.Sub("out"));
    Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out"));
    request.options.MessageLevel = c.level;
    Session session;
    ASSERT_EQ(RunRequest(request, &session), kUnzipOk);
    EXPECT_EQ(session.texts, c.texts);
    // Each reported length is one more than the text, so it counts a terminating NUL.
    for (size_t i = 0; i < session.texts.size(); ++i) {
      EXPECT_EQ(session.text_lengths[i], session.texts[i].size() + 1);
    }
  }
}

// The service callback comes once per entry before it is extracted. Cancelling at 3.txt leaves 0
// to 2 on disk; 3.txt is not written, and 4 and 5 are never reported.
TEST(Extract, ServiceCallbackCancelsAfterTheEntriesBefore) {
  TempDir tmp;
  Python(tmp.Path(),
         "write_zip('a.zip', [('%d.txt' % i, b'x' * 10000) for i in range(6)], "
         "compression=zipfile.ZIP_DEFLATED)");
  Session session;
  session.cancel_at = "3.txt";
  EXPECT_EQ(RunRequest(ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("out")), &session),
            kUnzipCancelled);
  EXPECT_EQ(session.services, (std::vector<std::string>{"0.txt", "1.txt", "2.txt", "3.txt"}));
  EXPECT_EQ(Tree(tmp.Sub("out")), (std::vector<std::string>{"0.txt", "1.txt", "2.txt"}));
}

// Builds, in SetUp, an archive with two encrypted entries and one plain entry, which the password
// tests share.
class Passwords : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_.Sub("src/one.txt"), std::string(3000, '1'));
    WriteFile(tmp_.Sub("src/two.txt"), "due");
    WriteFile(tmp_.Sub("src/plain.txt"), "in chiaro");
    // Two encrypted entries and one plain entry in one archive. Written to
    // a pipe, the encrypted ones carry data descriptors, so their encryption
    // header checks the password against their time instead of their CRC.
    // That check is one byte of a random header, so a wrong password passes
    // it about once in 256: the archive is made again until every wrong
    // password these tests give is turned away there.
    bool turned_away = false;
    // At most 50 archives. Each one has fresh random encryption headers, so one that lets a wrong
    // password through is simply made again.
    for (int attempt = 0; attempt < 50 && !turned_away; ++attempt) {
      // The first 7z writes the two encrypted entries to a pipe. The second adds plain.txt to the
      // same archive without a password.
      Shell("cd " + Quote(tmp_.Sub("src")) + " && rm -f ../p.zip" +
            " && 7z a -tzip -mem=ZipCrypto -pSegreto -so p.zip one.txt two.txt > ../p.zip" +
            " && 7z a -tzip ../p.zip plain.txt >/dev/null");
      turned_away = WrongPasswordsTurnedAway();
    }
    // 9 is the encrypted bit plus the descriptor bit, 0 a plain entry. The order is by name, as
    // EntryFlags sorts it.
    ASSERT_EQ(EntryFlags(tmp_.Sub("p.zip")), "one.txt 9\nplain.txt 0\ntwo.txt 9\n");
    ASSERT_TRUE(turned_away) << "no archive turned every wrong password away";
  }

  // Offers each wrong password six times, enough for three tries at each of the two encrypted
  // entries, and wants kUnzipBadPassword for every one. A single pass through the header check
  // rejects the archive.
  bool WrongPasswordsTurnedAway() {
    for (const char* wrong : {"sbagliata", "a", "b", "c", "d", "e", "f"}) {
      Session probe;
      probe.passwords.assign(6, std::string(wrong));
      int32_t code = RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("probe")), &probe);
      qd::testing::RemoveTree(tmp_.Sub("probe"));
      if (code != kUnzipBadPassword) return false;
    }
    return true;
  }
  TempDir tmp_;
};

// One question, for one.txt. two.txt then opens with the remembered password.
TEST_F(Passwords, RightPasswordIsAskedOnceAndReused) {
  Session session;
  session.passwords = {std::string("Segreto")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("out")), &session), kUnzipOk)
      << session.AllText();
  EXPECT_EQ(session.password_names, (std::vector<std::string>{"one.txt"}));
  EXPECT_EQ(ReadFile(tmp_.Sub("out/one.txt")), std::string(3000, '1'));
  EXPECT_EQ(ReadFile(tmp_.Sub("out/two.txt")), "due");
  EXPECT_EQ(ReadFile(tmp_.Sub("out/plain.txt")), "in chiaro");
}

// The wrong answer leads to a second question, and the right one then opens both encrypted
// entries.
TEST_F(Passwords, WrongPasswordIsAskedAgain) {
  Session session;
  session.passwords = {std::string("sbagliata"), std::string("Segreto")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("out")), &session), kUnzipOk);
  EXPECT_EQ(session.password_names.size(), 2u);
  EXPECT_EQ(ReadFile(tmp_.Sub("out/two.txt")), "due");
}

// nullopt refuses to answer. No more questions follow, the encrypted entries are skipped, the
// plain one is still extracted, and the code reports the bad password.
TEST_F(Passwords, RefusalStopsTheQuestionsButNotThePlainEntries) {
  Session session;
  session.passwords = {std::nullopt, std::string("Segreto")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("out")), &session),
            kUnzipBadPassword);
  EXPECT_EQ(session.password_names.size(), 1u);
  EXPECT_EQ(Tree(tmp_.Sub("out")), (std::vector<std::string>{"plain.txt"}));
  // The next request asks again.
  Session next;
  next.passwords = {std::string("Segreto")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("out2")), &next), kUnzipOk);
}

// Six wrong answers: each encrypted entry gets three tries and is then skipped with an "incorrect
// password" message.
TEST_F(Passwords, ThreeWrongPasswordsSkipTheEntry) {
  Session session;
  session.passwords = {std::string("a"), std::string("b"), std::string("c"),
                       std::string("d"), std::string("e"), std::string("f")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("p.zip"), tmp_.Sub("out")), &session),
            kUnzipBadPassword);
  EXPECT_EQ(session.password_names.size(), 6u);  // three for each encrypted entry
  EXPECT_NE(session.AllText().find("incorrect password"), std::string::npos);
  EXPECT_EQ(Tree(tmp_.Sub("out")), (std::vector<std::string>{"plain.txt"}));
}

TEST_F(Passwords, SevenZipEncryptionWithALongPassword) {
  // A 254-character password must reach the decryptor whole.
  const std::string password(254, 'k');
  Shell("cd " + Quote(tmp_.Sub("src")) + " && 7z a -tzip -p" + password +
        " ../s.zip one.txt >/dev/null");
  Session session;
  session.passwords = {password};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp_.Sub("s.zip"), tmp_.Sub("out")), &session), kUnzipOk)
      << session.AllText();
  EXPECT_EQ(ReadFile(tmp_.Sub("out/one.txt")), std::string(3000, '1'));
}

// Entries that can't be decoded are reported by name of method and skipped, while ok.txt is
// extracted. The code at the end is kUnzipUnsupported.
TEST(Extract, UnsupportedEntriesAreReportedWhileTheOthersExtract) {
  TempDir tmp;
  WriteFile(tmp.Sub("src/aes.txt"), "segreto");
  Shell("cd " + Quote(tmp.Sub("src")) +
        " && 7z a -tzip -mem=AES256 -pX ../aes.zip aes.txt >/dev/null");
  Python(tmp.Path(), R"PY(
import shutil
with zipfile.ZipFile('mixed.zip', 'w') as zf:
    zf.writestr(info('bz.txt', method=zipfile.ZIP_BZIP2), b'b' * 100)
    zf.writestr(info('ok.txt'), b'ok')
)PY");
  Session session;
  EXPECT_EQ(RunRequest(ExtractRequest(tmp.Sub("mixed.zip"), tmp.Sub("out")), &session),
            kUnzipUnsupported);
  EXPECT_NE(session.AllText().find("BZip2"), std::string::npos) << session.AllText();
  EXPECT_EQ(Tree(tmp.Sub("out")), (std::vector<std::string>{"ok.txt"}));

  // The AES entry is refused before any password question, and nothing is written for it.
  Session aes;
  aes.passwords = {std::string("X")};
  EXPECT_EQ(RunRequest(ExtractRequest(tmp.Sub("aes.zip"), tmp.Sub("out2")), &aes),
            kUnzipUnsupported);
  EXPECT_NE(aes.AllText().find("AES"), std::string::npos) << aes.AllText();
  EXPECT_TRUE(aes.password_names.empty());
  EXPECT_FALSE(qd::testing::NativeExists(tmp.Sub("out2/aes.txt")));
}

// force_zip64 writes ZIP64 fields even for this small entry. The non-ASCII name is stored as
// UTF-8. The content is 2000 lines of 17 bytes, 34000 bytes in all.
TEST(Extract, Zip64EntriesAndUtf8Names) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
with zipfile.ZipFile('z.zip', 'w', zipfile.ZIP_DEFLATED) as zf:
    with zf.open(info('grande/già.txt'), 'w', force_zip64=True) as f:
        for i in range(2000):
            f.write(b'%06d abcdefghij\n' % i)
)PY");
  Session session;
  ASSERT_EQ(RunRequest(ExtractRequest(tmp.Sub("z.zip"), tmp.Sub("out")), &session), kUnzipOk)
      << session.AllText();
  std::string expected;
  char line[32];
  for (int i = 0; i < 2000; ++i) {
    snprintf(line, sizeof line, "%06d abcdefghij\n", i);
    expected += line;
  }
  EXPECT_EQ(ReadFile(tmp.Sub("out/grande/già.txt")), expected);
}

// Written by hand: every size and the offset in the ZIP64 extra field, the
// ZIP64 end record and locator, 0xFFFF... in the classic fields; and a
// normal archive behind a self-extractor's stub.
TEST(Extract, HandMadeZip64RecordsAndAPrefixStub) {
  // The classic size and offset fields hold 0xFFFFFFFF, so the extractor must take them from the
  // ZIP64 extra fields and end records. The stub puts 5002 bytes before a normal archive, so every
  // offset in it is off by that much.
  TempDir tmp;
  Python(tmp.Path(), R"PY(
def zip64_archive(path, files):
    out, central = bytearray(), bytearray()
    for name, payload in files:
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = raw.compress(payload) + raw.flush()
        crc, offset, n = zlib.crc32(payload), len(out), name.encode()
        extra = struct.pack('<HHQQ', 1, 16, len(payload), len(body))
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0x5021, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(n), len(extra)) + n + extra + body
        cextra = struct.pack('<HHQQQ', 1, 24, len(payload), len(body), offset)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 8, 0, 0x5021, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(n), len(cextra), 0, 0, 0, 0, 0xFFFFFFFF) + n + cextra
    cd_offset = len(out)
    out += central
    end64 = len(out)
    out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, len(files), len(files), len(central), cd_offset)
    out += struct.pack('<IIQI', 0x07064b50, 0, end64, 1)
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    open(path, 'wb').write(out)
zip64_archive('z64.zip', [('uno.txt', b'uno ' * 5000), ('due/due.txt', b'due')])
write_zip('plain.zip', [('stub.txt', b'behind the stub')])
open('stub.zip', 'wb').write(b'MZ' + b'\0' * 5000 + open('plain.zip', 'rb').read())
)PY");
  Session session;
  ASSERT_EQ(RunRequest(ExtractRequest(tmp.Sub("z64.zip"), tmp.Sub("out")), &session), kUnzipOk)
      << session.AllText();
  std::string uno;
  for (int i = 0; i < 5000; ++i) uno += "uno ";
  EXPECT_EQ(ReadFile(tmp.Sub("out/uno.txt")), uno);
  EXPECT_EQ(ReadFile(tmp.Sub("out/due/due.txt")), "due");
  Session stub;
  ASSERT_EQ(RunRequest(ExtractRequest(tmp.Sub("stub.zip"), tmp.Sub("out")), &stub), kUnzipOk)
      << stub.AllText();
  EXPECT_EQ(ReadFile(tmp.Sub("out/stub.txt")), "behind the stub");
}

// Each failing case must produce exactly one message. Including a.txt makes a destination that is
// a file fail when that entry is written.
TEST(Extract, RequestErrors) {
  TempDir tmp;
  Python(tmp.Path(), "write_zip('a.zip', [('a.txt', b'a')])");
  WriteFile(tmp.Sub("not.zip"), std::string(5000, 'n'));
  struct Case {
    const char* name;
    std::string archive, destination;
    int32_t code;
  };
  const Case cases[] = {
      {"missing archive", tmp.Sub("missing.zip"), tmp.Sub("out"), kUnzipArchiveNotFound},
      {"a folder as archive", tmp.Path(), tmp.Sub("out"), kUnzipArchiveNotFound},
      {"not an archive", tmp.Sub("not.zip"), tmp.Sub("out"), kUnzipBadArchive},
      {"no archive path", "", tmp.Sub("out"), kUnzipBadRequest},
      {"no destination", tmp.Sub("a.zip"), "", kUnzipBadRequest},
      {"destination is a file", tmp.Sub("a.zip"), tmp.Sub("not.zip"), kUnzipWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    Request request = ExtractRequest(c.archive, c.destination);
    request.include = {"a.txt"};
    EXPECT_EQ(RunRequest(request, &session), c.code);
    // The problem is described, and only it.
    EXPECT_EQ(session.texts.size(), 1u) << session.AllText();
  }
  // A destination that doesn't exist is created, with its parent folders.
  Request request = ExtractRequest(tmp.Sub("a.zip"), tmp.Sub("created/deep"));
  EXPECT_EQ(RunRequest(request), kUnzipOk);
  EXPECT_EQ(ReadFile(tmp.Sub("created/deep/a.txt")), "a");
}

}  // namespace
}  // namespace qd::ziplib::testing
