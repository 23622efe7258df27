// Listings (ListOnly = 1): what the entry callback reports for archives made
// by real writers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "support_lib/temp_dir.h"
#include "ziplib/unzip_codes.h"
#include "ziplib_test_support.h"

namespace qd::ziplib::testing {
namespace {

using qd::testing::TempDir;

// One row of manifest.txt, holding what Python's zipfile recorded for an entry; the test compares
// rows with listed entries by position.
struct Written {
  std::string path;
  uint64_t packed, size;
  uint32_t crc;
  int flag_bits;
};

// Python writes what it stored into manifest.txt: path, compressed size,
// size, CRC, general-purpose flags.
const char kManifest[] = R"PY(
def manifest(archive):
    with zipfile.ZipFile(archive) as zf, open('manifest.txt', 'w', encoding='utf-8') as out:
        for zi in zf.infolist():
            out.write('%s\t%d\t%d\t%d\t%d\n' % (zi.filename, zi.compress_size, zi.file_size, zi.CRC, zi.flag_bits))
)PY";

// Reads the path up to the first tab, so names with blanks survive, then four whitespace-separated
// numbers. A missing file gives an empty vector.
std::vector<Written> ReadManifest(const std::string& folder) {
  std::ifstream in(folder + "/manifest.txt");
  std::vector<Written> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Written w;
    std::getline(fields, w.path, '\t');
    fields >> w.packed >> w.size >> w.crc >> w.flag_bits;
    out.push_back(w);
  }
  return out;
}

// Only ListOnly is set; the destination stays empty and every other option stays
// value-initialized.
Request ListRequest(const std::string& archive) {
  Request request;
  request.archive = archive;
  request.options.ListOnly = 1;
  return request;
}

// The archive mixes a folder entry, deflated and stored data, non-ASCII names, an empty file and
// an archive comment. The manifest is read back from the finished archive, so expected sizes and
// CRCs come from the writer instead of being hard-coded.
TEST(Listing, ReportsWhatPythonZipfileWrote) {
  TempDir tmp;
  Python(tmp.Path(), std::string(kManifest) + R"PY(
with zipfile.ZipFile('a.zip', 'w') as zf:
    zf.comment = b'Pacchetto di prova'
    zf.writestr(info('docs/', method=zipfile.ZIP_STORED), b'')
    zf.writestr(info('docs/readme.txt', (2024, 2, 29, 13, 5, 0)), b'hello world\n' * 100)
    zf.writestr(info('stored.bin', (1999, 12, 31, 23, 59, 58), zipfile.ZIP_STORED), bytes(range(256)))
    zf.writestr(info('città/perché.txt', (2010, 7, 8, 9, 10, 12)), 'è già lì'.encode())
    zf.writestr(info('empty.txt'), b'')
manifest('a.zip')
)PY");
  Session session;
  ASSERT_EQ(RunRequest(ListRequest(tmp.Sub("a.zip")), &session), kUnzipOk) << session.AllText();
  std::vector<Written> written = ReadManifest(tmp.Path());
  // Asserted first so the loop below can index session.entries by the manifest's positions.
  ASSERT_EQ(session.entries.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].path);
    const ListedEntry& e = session.entries[i];
    EXPECT_EQ(e.path, written[i].path);
    EXPECT_EQ(e.packed, written[i].packed);
    EXPECT_EQ(e.size, written[i].size);
    EXPECT_EQ(e.crc, written[i].crc);
    EXPECT_EQ(e.flags & kUnzipEntryEncrypted, 0);
    EXPECT_EQ(e.c, ' ');
    // The ratio is packed as a percentage of size, rounded to nearest, with size 0 giving 0:
    // stored.bin has 256 packed of 256, so (25600 + 128) / 256 = 100.
    int expected_ratio =
        written[i].size == 0
            ? 0
            : static_cast<int>((written[i].packed * 100 + written[i].size / 2) / written[i].size);
    EXPECT_EQ(e.ratio, expected_ratio);
  }
  const ListedEntry* readme = session.Find("docs/readme.txt");
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->method, "Deflated");
  // A leap-day date; seconds are not compared.
  EXPECT_EQ(
      (std::vector<int>{readme->year, readme->month, readme->day, readme->hour, readme->minute}),
      (std::vector<int>{2024, 2, 29, 13, 5}));
  const ListedEntry* stored = session.Find("stored.bin");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->method, "Stored");
  EXPECT_EQ(stored->ratio, 100);
  // The written time has 58 seconds, but only year through minute are checked.
  EXPECT_EQ(
      (std::vector<int>{stored->year, stored->month, stored->day, stored->hour, stored->minute}),
      (std::vector<int>{1999, 12, 31, 23, 59}));
  const ListedEntry* folder = session.Find("docs/");
  ASSERT_NE(folder, nullptr);
  // The entry named with a trailing slash must carry the folder flag.
  EXPECT_NE(folder->flags & kUnzipEntryFolder, 0);
  EXPECT_NE(session.Find("città/perché.txt"), nullptr);
  // The comment comes through the text callback; each entry got a service call.
  EXPECT_NE(session.AllText().find("Pacchetto di prova"), std::string::npos);
  // One service call per listed entry, folder and empty entries included.
  EXPECT_EQ(session.services.size(), written.size());
}

// 7z's -p option encrypts the entries; listing must still report them without ever calling the
// password callback.
TEST(Listing, SevenZipEncryptedEntriesAreMarkedAndNeedNoPassword) {
  TempDir tmp;
  qd::testing::WriteFile(tmp.Sub("src/secret.txt"), std::string(5000, 's'));
  qd::testing::WriteFile(tmp.Sub("src/sub/other.txt"), "other");
  Shell("cd " + Quote(tmp.Sub("src")) +
        " && 7z a -tzip -pSegreto ../e.zip secret.txt sub >/dev/null");
  Session session;
  ASSERT_EQ(RunRequest(ListRequest(tmp.Sub("e.zip")), &session), kUnzipOk) << session.AllText();
  EXPECT_TRUE(session.password_names.empty());
  const ListedEntry* secret = session.Find("secret.txt");
  ASSERT_NE(secret, nullptr);
  EXPECT_NE(secret->flags & kUnzipEntryEncrypted, 0);
  EXPECT_EQ(secret->c, 'E');
  // The reported size is the full uncompressed length of the 5000-byte source file.
  EXPECT_EQ(secret->size, 5000u);
  const ListedEntry* other = session.Find("sub/other.txt");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->flags & kUnzipEntryEncrypted, 0);
  // The CRC is shown even for an encrypted entry.
  EXPECT_EQ(other->crc, crc32(0, reinterpret_cast<const Bytef*>("other"), 5));
}

// 65541 entries exceed the 16-bit entry count of the classic end record, so the listing has to
// read the Zip64 records. forced.zip holds one small entry written with force_zip64=True.
TEST(Listing, Zip64ArchiveWithMoreThan65535Entries) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_STORED) as zf:
    for i in range(65540):
        zf.writestr(info('e/%05d' % i, method=zipfile.ZIP_STORED), b'')
    zf.writestr(info('last.txt'), b'last', )
with zipfile.ZipFile('forced.zip', 'w') as zf:
    with zf.open(info('forced.txt'), 'w', force_zip64=True) as f:
        f.write(b'x' * 1000)
)PY");
  Session session;
  ASSERT_EQ(RunRequest(ListRequest(tmp.Sub("big.zip")), &session), kUnzipOk) << session.AllText();
  ASSERT_EQ(session.entries.size(), 65541u);
  EXPECT_EQ(session.entries.back().path, "last.txt");
  // Index 65539 is the last numbered entry, named with the five-digit '%05d' form.
  EXPECT_EQ(session.entries[65539].path, "e/65539");

  Session forced;
  ASSERT_EQ(RunRequest(ListRequest(tmp.Sub("forced.zip")), &forced), kUnzipOk) << forced.AllText();
  ASSERT_EQ(forced.entries.size(), 1u);
  EXPECT_EQ(forced.entries[0].size, 1000u);
}

// BZip2 and LZMA entries are listed by method name and the run still returns kUnzipOk.
TEST(Listing, UnsupportedMethodsAreListedByName) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('m.zip', [(info('b.txt', method=zipfile.ZIP_BZIP2), b'b' * 100),
                    (info('l.txt', method=zipfile.ZIP_LZMA), b'l' * 100)])
)PY");
  Session session;
  ASSERT_EQ(RunRequest(ListRequest(tmp.Sub("m.zip")), &session), kUnzipOk) << session.AllText();
  ASSERT_EQ(session.entries.size(), 2u);
  EXPECT_EQ(session.entries[0].method, "BZip2");
  EXPECT_EQ(session.entries[1].method, "LZMA");
}

TEST(Listing, IncludeAndExcludeSelectListedEntries) {
  TempDir tmp;
  Python(tmp.Path(), R"PY(
write_zip('s.zip', [(n, b'x') for n in ['a.txt', 'b.TXT', 'dir/c.txt', 'dir/d.bin']])
)PY");
  Request request = ListRequest(tmp.Sub("s.zip"));
  request.include = {"*.txt", "dir/*"};
  request.exclude = {"dir/d*"};
  Session session;
  ASSERT_EQ(RunRequest(request, &session), kUnzipOk) << session.AllText();
  std::vector<std::string> paths;
  for (const ListedEntry& e : session.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.TXT", "dir/c.txt"}));
}

}  // namespace
}  // namespace qd::ziplib::testing
