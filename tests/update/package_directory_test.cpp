/*
 * Tests reading a ZIP package's central directory from the end of its bytes. ReadPackageDirectory
 * takes a tail of the file plus the file's total size. It returns a DirectoryReading that holds a
 * directory, a problem text, or the offset from which more bytes are needed. ReadFileDirectory
 * reads a tail of a file through the sandbox's files and reads further back when the directory
 * starts earlier. Damaged copies of one stored archive check each rejection.
 */
#include "update/package_directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support_lib/drive_sandbox.h"
#include "support_lib/stored_zip.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::StoredZip;
using testing::WriteFile;

// Four stored entries, the directory after them.
std::string Package() {
  // Stored entries keep their data uncompressed, so every offset follows from the name lengths and
  // data sizes alone.
  return StoredZip({{"A.exe", std::string(20000, 'a')},
                    {"B.dat", std::string(30000, 'b')},
                    {"C.dat", std::string(20000, 'c')},
                    {"D.txt", std::string(15000, 'd')}});
}

TEST(ReadPackageDirectory, ReadsWhatTheEndOfTheFileHolds) {
  const std::string zip = Package();
  const DirectoryReading whole = ReadPackageDirectory(zip, zip.size());
  ASSERT_TRUE(whole.directory) << whole.problem;
  const PackageDirectory& directory = *whole.directory;
  ASSERT_EQ(directory.entries.size(), 4u);
  EXPECT_EQ(directory.entries[1].name, "B.dat");
  EXPECT_EQ(directory.entries[1].stored.size, 30000u);
  // Each local header is 30 bytes followed by the five-byte name, so entry B starts at 30 + 5 +
  // 20000 = 20035.
  EXPECT_EQ(directory.entries[1].offset, 30u + 5 + 20000);
  // The directory begins right after the fourth entry's header, name and data: 85000 data bytes
  // plus 4 × 35 gives 85140.
  EXPECT_EQ(directory.start, directory.entries[3].offset + 30 + 5 + 15000);
  EXPECT_EQ(directory.total, zip.size());

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    size_t tail;  // 0: the whole file
    const char* problem;  // "": a directory; nullptr: more bytes needed
  };
  const size_t central = directory.start;
  // The end record is taken as the last 22 bytes of the archive.
  const size_t end = zip.size() - 22;
  // A 100-byte tail holds the end record but not the directory's start, so the reading asks for
  // bytes from central. Three bytes inserted in front shift everything, so the directory no longer
  // ends where its recorded offset and size say. Offset 42 of a central entry holds its local
  // header offset, and the bytes 00 00 02 00 read little-endian as 131072, past 85140. Offset 10
  // of the end record holds the entry count and offset 4 the disk number; a ZIP64 locator occupies
  // the 20 bytes before the end record.
  const std::vector<Case> cases = {
      {"whole file", [](std::string&) {}, 0, ""},
      {"just the directory", [](std::string&) {}, zip.size() - central, ""},
      {"directory begins before the bytes", [](std::string&) {}, 100, nullptr},
      {"no end record", [](std::string& z) { z.resize(z.size() - 22); }, 0, "fine directory"},
      {"bytes in front of the archive",
       [](std::string& z) { z.insert(0, "SFX"); }, 0, "non finisce dove"},
      {"ZIP64 locator before the end record",
       [&](std::string& z) { z.replace(end - 20, 4, "PK\x06\x07"); }, 0, "ZIP64"},
      {"ZIP64 marks in an entry",
       [&](std::string& z) { z.replace(central + 42, 4, "\xFF\xFF\xFF\xFF"); }, 0, "ZIP64"},
      {"entry count disagrees", [&](std::string& z) { z[end + 10] = 5; }, 0, "5"},
      {"entry past the directory",
       [&](std::string& z) { z.replace(central + 42, 4, std::string("\x00\x00\x02\x00", 4)); }, 0,
       "oltre la directory"},
      {"split over disks", [&](std::string& z) { z[end + 4] = 1; }, 0, "dischi"},
      {"bad entry signature", [&](std::string& z) { z[central] = 'X'; }, 0, "non valida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = zip;
    c.damage(bytes);
    // A tail of 0 means the whole damaged copy; the size passed is always the damaged copy's full
    // length.
    const size_t tail = c.tail == 0 ? bytes.size() : c.tail;
    const DirectoryReading reading =
        ReadPackageDirectory(std::string_view(bytes).substr(bytes.size() - tail), bytes.size());
    if (c.problem == nullptr) {
      ASSERT_TRUE(reading.needs_from);
      EXPECT_EQ(*reading.needs_from, central);
    } else if (*c.problem == '\0') {
      EXPECT_TRUE(reading.directory) << reading.problem;
    } else {
      EXPECT_FALSE(reading.directory);
      EXPECT_NE(reading.problem.find(c.problem), std::string::npos) << reading.problem;
    }
  }
}

// The fixture is also the sandbox, so files_, Native and Windows are used directly.
class ReadFileDirectoryTest : public ::testing::Test, public testing::DriveSandbox {};

TEST_F(ReadFileDirectoryTest, ReadsFurtherBackOnceWhenTheDirectoryBeginsEarlier) {
  const std::string zip = Package();
  WriteFile(Native("kept.zip"), zip);
  const uint64_t start = ReadPackageDirectory(zip, zip.size()).directory->start;
  struct Case {
    const char* name;
    const char* file;
    uint64_t tail_bytes;
    uint64_t tail_read;  // bytes left in `tail`
    const char* problem;  // "": a directory
  };
  // A 50-byte tail cannot hold the directory, so one more read from its start leaves zip.size() -
  // start bytes in the tail. Asking for more than the file reads just the file, and a missing file
  // leaves the tail empty.
  const std::vector<Case> cases = {
      {"the end holds the directory", "kept.zip", 1024, 1024, ""},
      {"more than the file", "kept.zip", zip.size() + 10, zip.size(), ""},
      {"the directory begins before the end read", "kept.zip", 50, zip.size() - start, ""},
      {"no file", "missing.zip", 1024, 0, "file mancante"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail;
    const DirectoryReading reading = ReadFileDirectory(files_, Windows(c.file), c.tail_bytes, tail);
    EXPECT_EQ(tail.size(), c.tail_read);
    if (*c.problem == '\0') {
      ASSERT_TRUE(reading.directory) << reading.problem;
      EXPECT_EQ(reading.directory->entries.size(), 4u);
      EXPECT_EQ(reading.directory->start, start);
    } else {
      EXPECT_FALSE(reading.directory);
      EXPECT_EQ(reading.problem, c.problem);
    }
  }
}

}  // namespace
}  // namespace qd
