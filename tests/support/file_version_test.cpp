#include "support/file_version.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_version.h"
#include "platform/posix/pe_version.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Fixture(const std::string& name) {
  return std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/" + name;
}

// Real files in a temporary drive C:, read through the POSIX backend.
class FileVersionTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  FileVersionTest() : DriveSandbox("C="), versions_(files_) {}

  std::string Version(const std::string& windows_path) { return LeggiVersione(versions_, windows_path); }
  // Puts `bytes` at C:\<name> and reads its version.
  std::string VersionOfBytes(const std::string& bytes) {
    WriteFile(dir_.Sub("probe.exe"), bytes);
    return Version("C:\\probe.exe");
  }

  PosixVersionInfo versions_;
};

TEST_F(FileVersionTest, ReadsTheFileVersionOfEachFixture) {
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      // Product version 9.8.7.6 in both: only the file version words count.
      {"version64.exe", "1.0.0.12"},
      {"version32.exe", "1.0.0.12"},
      // Halves of 32768 and more are written unsigned.
      {"highparts64.exe", "40000.65535.32768.1"},
      {"noversion64.exe", ""},
      {"rcdata64.exe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(dir_.Sub("App") + "/" + c.file, ReadFile(Fixture(c.file)));
    // Names are matched without regard to case, as on Windows.
    EXPECT_EQ(Version(std::string("c:\\app\\") + c.file), c.expected);
  }
}

TEST_F(FileVersionTest, FilesThatAreNotExecutablesGiveEmptyText) {
  WriteFile(dir_.Sub("readme.txt"), "VUVidedi 1.0.0.12\r\nnot an executable\r\n");
  WriteFile(dir_.Sub("empty.exe"), "");
  MakeDirs(dir_.Sub("folder.exe"));
  EXPECT_EQ(Version("C:\\readme.txt"), "");
  EXPECT_EQ(Version("C:\\empty.exe"), "");
  EXPECT_EQ(Version("C:\\missing.exe"), "");
  EXPECT_EQ(Version("C:\\folder.exe"), "");
  EXPECT_EQ(Version("Q:\\no drive\\VUVidedi.exe"), "");
}

// Every prefix of a good executable: the headers alone must never be read
// past their end, and only a prefix that holds the whole version record can
// give the version.
TEST_F(FileVersionTest, TruncatedExecutablesNeverReadPastTheData) {
  for (const char* name : {"version64.exe", "version32.exe"}) {
    SCOPED_TRACE(name);
    const std::string image = ReadFile(Fixture(name));
    size_t signature = image.find(std::string("\xBD\x04\xEF\xFE", 4));
    ASSERT_NE(signature, std::string::npos);
    for (size_t length = 0; length <= image.size(); ++length) {
      // A copy of exactly `length` bytes, so the sanitizers see any overrun.
      std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
      std::memcpy(copy.get(), image.data(), length);
      auto version = ParsePeVersion(std::string_view(copy.get(), length));
      // Read piece by piece, the same file gives the same answer.
      const ImageRead read = [&](uint64_t offset, size_t size) {
        if (offset >= length) return std::string();
        return std::string(copy.get() + offset, std::min<uint64_t>(size, length - offset));
      };
      auto piecewise = ParsePeVersion(length, read);
      ASSERT_EQ(piecewise.has_value(), version.has_value()) << length;
      if (version) {
        ASSERT_EQ(piecewise->file_version_ls, version->file_version_ls) << length;
      }
      if (length < signature + 52) {
        ASSERT_FALSE(version.has_value()) << "prefix of " << length << " bytes";
      } else if (version) {
        ASSERT_EQ(version->file_version_ms, 0x00010000u) << length;
        ASSERT_EQ(version->file_version_ls, 12u) << length;
      }
    }
    EXPECT_EQ(VersionOfBytes(image.substr(0, image.size() / 2)), "");
    EXPECT_EQ(VersionOfBytes(image), "1.0.0.12");
  }
}

// An executable of 3 GiB (its tail made up as it is read): the version is
// found from its headers and resource tree, and little else is read.
TEST_F(FileVersionTest, ALargeExecutableIsReadOnlyWhereItsVersionIs) {
  const std::string image = ReadFile(Fixture("version64.exe"));
  const uint64_t size = uint64_t{3} << 30;
  uint64_t bytes_read = 0;
  const ImageRead read = [&](uint64_t offset, size_t length) {
    length = static_cast<size_t>(std::min<uint64_t>(length, size - std::min(offset, size)));
    bytes_read += length;
    std::string piece(length, '\0');
    if (offset < image.size())
      image.copy(piece.data(), std::min<size_t>(length, image.size() - offset), offset);
    return piece;
  };
  auto version = ParsePeVersion(size, read);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->file_version_ls, 12u);
  EXPECT_LT(bytes_read, uint64_t{1} << 20);
}

// Damaged or hostile headers: each damage alone turns a good file into one
// without a version, and none makes the reader run off the data.
TEST_F(FileVersionTest, DamagedStructuresGiveEmptyText) {
  const std::string good = ReadFile(Fixture("version64.exe"));
  auto find = [&](const std::string& bytes) {
    size_t at = good.find(bytes);
    EXPECT_NE(at, std::string::npos);
    return at;
  };
  auto put32 = [](std::string& image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
  };
  auto get32 = [&](size_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(good[at + i])) << (8 * i);
    return value;
  };
  const size_t pe = get32(0x3C);
  const size_t optional_header = pe + 24;
  const size_t resource_directory = optional_header + 112 + 2 * 8;  // PE32+
  const size_t signature = find(std::string("\xBD\x04\xEF\xFE", 4));
  const size_t key = find(std::string("V\0S\0_\0V\0E\0R", 12));

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"no MZ", [](std::string& s) { s[0] = 'X'; }},
      {"PE header offset past the end", [&](std::string& s) { put32(s, 0x3C, 0xFFFFFFF0u); }},
      {"PE header offset at the last bytes", [&](std::string& s) { put32(s, 0x3C, uint32_t(s.size() - 2)); }},
      {"no PE signature", [&](std::string& s) { s[pe] = 'X'; }},
      {"unknown optional header magic", [&](std::string& s) { s[optional_header] = 0x0C; }},
      {"optional header size too small", [&](std::string& s) { s[pe + 20] = 16; s[pe + 21] = 0; }},
      {"huge optional header size", [&](std::string& s) { s[pe + 20] = '\xFF'; s[pe + 21] = '\xFF'; }},
      {"too few data directories", [&](std::string& s) { put32(s, optional_header + 108, 2); }},
      {"no resource directory", [&](std::string& s) { put32(s, resource_directory, 0); }},
      {"resource directory outside every section", [&](std::string& s) { put32(s, resource_directory, 0x7FFFFFF0u); }},
      {"section table past the end", [&](std::string& s) { s[pe + 6] = '\xFF'; s[pe + 7] = '\xFF'; }},
      {"no sections", [&](std::string& s) { s[pe + 6] = 0; s[pe + 7] = 0; }},
      {"fixed record signature", [&](std::string& s) { s[signature] = 0; }},
      {"block key", [&](std::string& s) { s[key + 2] = 'X'; }},
      {"block length below the record", [&](std::string& s) { s[key - 6] = 40; s[key - 5] = 0; }},
      {"block length past the resource", [&](std::string& s) { s[key - 6] = '\xFF'; s[key - 5] = '\x7F'; }},
      {"value length below the record", [&](std::string& s) { s[key - 4] = 4; s[key - 3] = 0; }},
  };
  ASSERT_EQ(VersionOfBytes(good), "1.0.0.12");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = good;
    c.damage(image);
    EXPECT_EQ(VersionOfBytes(image), "");
  }
}

}  // namespace
}  // namespace qd
