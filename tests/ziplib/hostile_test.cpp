// Hostile archives: each ends with a clear result code, leaves nothing
// outside the destination and no half-written file inside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support_lib/temp_dir.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/zip_system.h"
#include "ziplib_test_support.h"

namespace qd::ziplib::testing {
namespace {

using qd::testing::ReadFile;
using qd::testing::TempDir;
using qd::testing::WriteFile;

// The destination is box/out; box must hold nothing else afterwards.
class Hostile : public ::testing::Test {
 protected:
  std::string Box() const { return tmp_.Sub("box"); }
  std::string Out() const { return tmp_.Sub("box/out"); }
  // Builds a request for an archive in the temporary root that extracts into box/out, with folder
  // names kept and existing files overwritten. Tests change fields on the returned copy, as
  // DroppedFolderNamesLeaveOnlyTheFileName does.
  Request Extract(const std::string& archive) const {
    Request request;
    request.archive = tmp_.Sub(archive);
    request.destination = Out();
    request.options.UseFolderNames = 1;
    request.options.OverwriteExisting = 1;
    return request;
  }
  void ExpectNothingOutside() {
    for (const std::string& path : Tree(Box())) {
      // Tree gives paths relative to box, with a trailing slash on folders. So the out folder
      // itself ("out/") passes, and any other name at box level fails.
      EXPECT_EQ(path.rfind("out/", 0), 0u) << path;
      // Any path holding ".qdunzip" counts as a temporary file the extractor left behind.
      EXPECT_EQ(path.find(".qdunzip"), std::string::npos) << "temporary file left: " << path;
    }
    // evil.txt is the name every hostile entry aims at, so finding it in the temporary root or in
    // box means an entry escaped.
    EXPECT_FALSE(qd::testing::NativeExists(tmp_.Sub("evil.txt")));
    EXPECT_FALSE(qd::testing::NativeExists(tmp_.Sub("box/evil.txt")));
  }
  // Creates box and box/out before each test, so Extract's destination exists and box starts out
  // holding only out.
  void SetUp() override { qd::testing::MakeDirs(Out()); }
  TempDir tmp_;
};

// Each unsafe name sits between two good entries. The run must report kUnzipUnsafeEntry, say
// "unsafe name" in its text, and still extract first.txt and last.txt, so a refused entry is
// skipped rather than ending the run.
TEST_F(Hostile, UnsafeNamesAreSkippedAndTheRestExtracts) {
  const std::vector<std::string> names = {"../evil.txt",
                                          "..\\evil.txt",
                                          "a/../../evil.txt",
                                          "a/..\\..\\evil.txt",
                                          "../box/evil.txt",
                                          "/" + tmp_.Sub("evil.txt"),
                                          "\\" + tmp_.Sub("evil.txt"),
                                          "C:\\evil.txt",
                                          "C:evil.txt",
                                          "\\\\server\\share\\evil.txt",
                                          "//server/share/evil.txt",
                                          "\\\\?\\C:\\evil.txt",
                                          "..",
                                          "a/..",
                                          "CON",
                                          "aux.txt",
                                          "LPT1.log",
                                          "com9",
                                          "nul.tar.gz",
                                          "Con .txt",
                                          "a/prn/b.txt",
                                          "a/b /c.txt",
                                          "a/b./c.txt",
                                          "trail.",
                                          "trail ",
                                          "ctl\x01.txt",
                                          "tab\t.txt",
                                          "a<b",
                                          "a>b",
                                          "a\"b",
                                          "a|b",
                                          "a?b",
                                          "a*b",
                                          "a//b.txt",
                                          "x:stream",
                                          "del\x7f.txt"};
  // One archive per name, all made by one script.
  std::string script = "names = [";
  // Every byte goes into the Python bytes literal as a \xNN escape, so quotes, backslashes and
  // control characters reach the script unchanged; "a|b" becomes b'\x61\x7c\x62'.
  for (const std::string& name : names) {
    script += "b'";
    for (unsigned char c : name) {
      char hex[8];
      // c is unsigned, so a high byte is printed as two hex digits and not sign-extended. Each
      // escape is four characters plus the terminator, which fits in hex's eight.
      snprintf(hex, sizeof hex, "\\x%02x", c);
      script += hex;
    }
    script += "',";
  }
  // Decoding as latin-1 turns each byte into the code point of the same value. Archive n<i>.zip
  // matches names[i] by index, which the loop below relies on.
  script +=
      "]\nfor i, n in enumerate(names):\n"
      "    write_zip('n%d.zip' % i, [('first.txt', b'1'), (n.decode('latin-1'), b'evil'), "
      "('last.txt', b'2')])\n";
  // One Python run writes all the archives into the temporary root, where Extract looks for them.
  Python(tmp_.Path(), script);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    Session session;
    EXPECT_EQ(RunRequest(Extract("n" + std::to_string(i) + ".zip"), &session), kUnzipUnsafeEntry);
    EXPECT_NE(session.AllText().find("unsafe name"), std::string::npos) << session.AllText();
    EXPECT_EQ(Tree(Out()), (std::vector<std::string>{"first.txt", "last.txt"}));
    ExpectNothingOutside();
    // Clearing out between names keeps each Tree(Out()) check to a single archive's result.
    qd::testing::RemoveTree(Out());
  }
}

// With folder names off, "../../evil/ok.txt" is cut down to ok.txt and extracts. "a/../.." still
// ends in "..", so it is refused and the run returns kUnzipUnsafeEntry.
TEST_F(Hostile, DroppedFolderNamesLeaveOnlyTheFileName) {
  Python(tmp_.Path(), "write_zip('n.zip', [('../../evil/ok.txt', b'1'), ('a/../..', b'x')])");
  Request request = Extract("n.zip");
  request.options.UseFolderNames = 0;
  EXPECT_EQ(RunRequest(request), kUnzipUnsafeEntry);
  EXPECT_EQ(Tree(Out()), (std::vector<std::string>{"ok.txt"}));
  ExpectNothingOutside();
}

// Mode 0o120777 is the Unix symbolic-link file type, and each entry's data is the link target.
// Neither link may be made, yet plain.txt extracts and the run reports kUnzipUnsafeEntry.
TEST_F(Hostile, SymbolicLinkEntriesAreNeverCreated) {
  Python(tmp_.Path(), R"PY(
write_zip('l.zip', [(info('link', mode=0o120777), b'../../evil.txt'),
                    (info('dirlink', mode=0o120777), b'/tmp'),
                    (info('plain.txt', mode=0o100644), b'ok')])
)PY");
  Session session;
  EXPECT_EQ(RunRequest(Extract("l.zip"), &session), kUnzipUnsafeEntry);
  EXPECT_EQ(Tree(Out()), (std::vector<std::string>{"plain.txt"}));
  ExpectNothingOutside();
}

// Links are planted in the destination beforehand: escape points at the outside folder and
// file.txt at outside/target.txt. Entries under escape or named file.txt must be refused even
// though overwriting is on.
TEST_F(Hostile, NothingIsWrittenThroughLinksInTheDestination) {
  qd::testing::MakeDirs(tmp_.Sub("outside"));
  WriteFile(tmp_.Sub("outside/target.txt"), "original");
  // Asserted because without the links the later checks would prove nothing.
  ASSERT_EQ(symlink(tmp_.Sub("outside").c_str(), (Out() + "/escape").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.Sub("outside/target.txt").c_str(), (Out() + "/file.txt").c_str()), 0);
  Python(tmp_.Path(), R"PY(
write_zip('l.zip', [('escape/new.txt', b'evil'), ('escape/target.txt', b'evil'),
                    ('file.txt', b'evil'), ('fine.txt', b'ok')])
)PY");
  Session session;
  EXPECT_EQ(RunRequest(Extract("l.zip"), &session), kUnzipUnsafeEntry);
  // outside still holds only target.txt with its old text, so neither a new file nor an overwrite
  // went through a link.
  EXPECT_EQ(Tree(tmp_.Sub("outside")), (std::vector<std::string>{"target.txt"}));
  EXPECT_EQ(ReadFile(tmp_.Sub("outside/target.txt")), "original");
  // Tree marks links with "@". Both links stay links rather than being replaced by regular files,
  // and only fine.txt is written.
  EXPECT_EQ(Tree(Out()), (std::vector<std::string>{"escape@", "file.txt@", "fine.txt"}));
}

// A folder with content sits where the file name.txt would go. It is kept as it is, the entry
// counts as unsafe, and other.txt still extracts.
TEST_F(Hostile, AFolderWhereAFileShouldGoIsLeftAlone) {
  qd::testing::MakeDirs(Out() + "/name.txt/inside");
  Python(tmp_.Path(), "write_zip('f.zip', [('name.txt', b'x'), ('other.txt', b'y')])");
  EXPECT_EQ(RunRequest(Extract("f.zip")), kUnzipUnsafeEntry);
  EXPECT_EQ(Tree(Out()), (std::vector<std::string>{"name.txt/", "name.txt/inside/", "other.txt"}));
}

// One damaged variant of good.zip, with the result code it must end with and the listing of out it
// must leave.
struct Damage {
  const char* name;
  const char* python;  // turns data (the good archive's bytes) into bad
  int32_t code;
  // Empty when nothing may be extracted; otherwise the entries that still decode, in Tree's order.
  std::vector<std::string> tree;  // what is extracted anyway
};

// good.zip: a.txt (deflated), b.txt (deflated), c.txt (stored).
const char kGoodArchive[] = R"PY(
write_zip('good.zip', [('a.txt', b'alpha ' * 2000), ('b.txt', b'beta ' * 3000),
                       (info('c.txt', method=zipfile.ZIP_STORED), b'gamma')],
          compression=zipfile.ZIP_DEFLATED)
data = open('good.zip', 'rb').read()
heads = central_headers(data)
end = data.rfind(b'PK\x05\x06')
local = [struct.unpack('<I', data[h + 42:h + 46])[0] for h in heads]
)PY";

// Archive-wide faults (end record, directory size, offset or count) and overlapping entries must
// extract nothing. Damage confined to one entry fails only that entry, so the other two files
// still extract and the code names the entry fault.
TEST_F(Hostile, DamagedArchivesEndWithAClearCode) {
  // Offsets follow the ZIP layout. In the end record, +4 is the disk holding the central
  // directory, +8 and +10 the entry counts, +12 its size and +16 its offset. In a central header,
  // +10 is the method, +16 the CRC, +20 and +24 the compressed and uncompressed sizes, +28 the
  // name length and +42 the local header offset. A local name begins at +30.
  const Damage cases[] = {
      {"empty file", "data = b''", kUnzipBadArchive, {}},
      {"cut to 10 bytes", "data = data[:10]", kUnzipBadArchive, {}},
      {"cut in half", "data = data[:len(data) // 2]", kUnzipBadArchive, {}},
      {"last byte missing", "data = data[:-1]", kUnzipBadArchive, {}},
      {"end record cut", "data = data[:-5]", kUnzipBadArchive, {}},
      {"central directory offset past the end",
       "data = patch(data, end + 16, '<I', 0xFFFFFF00)",
       kUnzipBadArchive,
       {}},
      {"central directory size larger than the file",
       "data = patch(data, end + 12, '<I', 0x7FFFFFFF)",
       kUnzipBadArchive,
       {}},
      {"entry count too large",
       "data = patch(data, end + 10, '<H', 5000); data = patch(data, end + 8, '<H', 5000)",
       kUnzipBadArchive,
       {}},
      {"entry count too small",
       "data = patch(data, end + 10, '<H', 2); data = patch(data, end + 8, '<H', 2)",
       kUnzipBadArchive,
       {}},
      {"local header offset past the central directory",
       "data = patch(data, heads[1] + 42, '<I', end + 100)",
       kUnzipBadArchive,
       {}},
      {"split archive", "data = patch(data, end + 4, '<H', 1)", kUnzipBadArchive, {}},
      {"central entry name runs past its end",
       "data = patch(data, heads[2] + 28, '<H', 0xFFFF)",
       kUnzipBadArchive,
       {}},
      {"two entries share their data",
       "data = patch(data, heads[1] + 42, '<I', local[0])",
       kUnzipOverlappingEntries,
       {}},
      {"entry data reaches into the next",
       "data = patch(data, heads[0] + 20, '<I', local[1] - local[0])",
       kUnzipOverlappingEntries,
       {}},
      {"stored entry reaches into the central directory",
       "data = patch(data, heads[2] + 20, '<I', 5000); data = patch(data, heads[2] + 24, '<I', "
       "5000)",
       kUnzipOverlappingEntries,
       {}},
      {"CRC wrong",
       "data = patch(data, heads[1] + 16, '<I', 0xDEADBEEF)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"compressed data damaged",
       "data = bytearray(data); data[local[1] + 40:local[1] + 60] = b'\\xff' * 20; data = "
       "bytes(data)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"declared size too small (data inflates past it)",
       "data = patch(data, heads[1] + 24, '<I', 100)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"declared size too large",
       "data = patch(data, heads[1] + 24, '<I', 15001)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"compressed size too small (data cut short)",
       "data = patch(data, heads[1] + 20, '<I', struct.unpack('<I', "
       "data[heads[1]+20:heads[1]+24])[0] - 5)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"local header names another file",
       "data = patch(data, local[1] + 30, '<B', ord('x'))",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"local header signature broken",
       "data = patch(data, local[1], '<I', 0x01020304)",
       kUnzipEntryCorrupt,
       {"a.txt", "c.txt"}},
      {"stored size disagrees",
       "data = patch(data, heads[2] + 24, '<I', 4)",
       kUnzipEntryCorrupt,
       {"a.txt", "b.txt"}},
      {"unknown method",
       "data = patch(data, heads[1] + 10, '<H', 77); data = patch(data, local[1] + 8, '<H', 77)",
       kUnzipUnsupported,
       {"a.txt", "c.txt"}},
  };
  std::string script = kGoodArchive;
  script += "good = data\n";
  // Each case starts again from the intact bytes in good; without "data = good" each patch would
  // land on top of the previous case's.
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += std::string("data = good\n") + cases[i].python + "\nopen('bad" + std::to_string(i) +
              ".zip', 'wb').write(data)\n";
  }
  Python(tmp_.Path(), script);
  // Runs every case twice. While i is below the case count, nameless files are allowed; above it,
  // named temporary files are used. i modulo the count picks the same bad<k>.zip both times.
  for (size_t i = 0; i < 2 * std::size(cases); ++i) {
    // Each case with nameless files, then with named temporary files.
    const Damage& c = cases[i % std::size(cases)];
    AllowNamelessFiles(i < std::size(cases));
    SCOPED_TRACE(std::string(c.name) + (i < std::size(cases) ? "" : ", named files"));
    Session session;
    EXPECT_EQ(RunRequest(Extract("bad" + std::to_string(i % std::size(cases)) + ".zip"), &session),
              c.code)
        << session.AllText();
    // Every case ends in a failure code, so the session must carry some text explaining it.
    EXPECT_FALSE(session.texts.empty());
    EXPECT_EQ(Tree(Out()), c.tree);
    ExpectNothingOutside();
    qd::testing::RemoveTree(Out());
  }
  // The second pass left nameless files off; this turns them back on for later tests.
  AllowNamelessFiles(true);
}

// The same deflate stream of 64 MiB of zeros is given false declared sizes. With 1 KiB, inflation
// must stop at the limit and fail; with nearly 4 GiB, it must fail when the stream ends short.
// Neither may leave a file, not even a partial one.
TEST_F(Hostile, SmallArchivesThatInflateHugely) {
  // 64 MiB of zeros deflate to about 64 KiB.
  Python(tmp_.Path(), R"PY(
zeros = zlib.compressobj(9, zlib.DEFLATED, -15)
body = zeros.compress(b'\0' * (64 << 20)) + zeros.flush()
write_zip('bomb.zip', [('zeros.bin', b'\0' * (64 << 20))], compression=zipfile.ZIP_DEFLATED, compresslevel=9)
data = open('bomb.zip', 'rb').read()
heads = central_headers(data)
# Declared as 1 KiB: inflation must stop there.
open('short.zip', 'wb').write(patch(data, heads[0] + 24, '<I', 1024))
# Declared as nearly 4 GiB: more than 64 KiB of deflate can ever give.
open('huge.zip', 'wb').write(patch(data, heads[0] + 24, '<I', 0xFFFFFFF0))
)PY");
  struct Case {
    const char* archive;
    int32_t code;
  };
  for (const Case& c :
       {Case{"short.zip", kUnzipEntryCorrupt}, Case{"huge.zip", kUnzipEntryCorrupt}}) {
    SCOPED_TRACE(c.archive);
    Session session;
    EXPECT_EQ(RunRequest(Extract(c.archive), &session), c.code) << session.AllText();
    // Out() is not cleared inside this loop, so the first archive must leave nothing behind for
    // the second check to pass.
    EXPECT_TRUE(Tree(Out()).empty());
    ExpectNothingOutside();
  }
  // The honest archive extracts.
  EXPECT_EQ(RunRequest(Extract("bomb.zip")), kUnzipOk);
  // 64u << 20 is 67,108,864 bytes, all of the zeros written into bomb.zip.
  EXPECT_EQ(std::filesystem::file_size(Out() + "/zeros.bin"), 64u << 20);
}

}  // namespace
}  // namespace qd::ziplib::testing
