/*
 * Checks the CRC-32 routine against a bit-by-bit reference and against itself when the input is
 * fed in pieces. It then checks that SameBytes and DigestOf, reading through PosixFiles over a
 * drive table that maps C to a temporary folder, agree with the bytes written. Crc32 takes the
 * running CRC as its first argument, so 0 starts a new sum and an earlier result continues it.
 */
#include "update/not_needed.h"

#include <gtest/gtest.h>

#include <string>

#include "checksum/crc32.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Bit by bit, as the polynomial defines it.
uint32_t ReferenceCrc(const std::string& data) {
  // Starting from all ones and complementing at the end means the empty string gives 0, which the
  // empty check below also expects of Crc32.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32Test, CheckValueAndPieces) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32(0, text.data(), text.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  // Any split gives the same CRC, across the eight-byte steps.
  std::string long_text;
  // i * 7 wraps when cast to char, which gives a varied 1000-byte pattern.
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>(i * 7);
  const uint32_t whole = Crc32(0, long_text.data(), long_text.size());
  // Splits at 0 and 999 leave one part empty or a single byte; 7, 8 and 9 fall on either side of
  // an eight-byte step.
  for (size_t split : {0, 1, 7, 8, 9, 500, 999}) {
    uint32_t crc = Crc32(0, long_text.data(), split);
    EXPECT_EQ(Crc32(crc, long_text.data() + split, long_text.size() - split), whole) << split;
  }
  EXPECT_EQ(whole, ReferenceCrc(long_text));
}

// Every length and alignment around the steps of the fast paths (8, 16 and
// 64 bytes), on bytes of every value.
TEST(Crc32Test, MatchesTheBitwiseDefinition) {
  std::string data(70000, '\0');
  uint32_t state = 12345;
  // A linear congruential step; the shift takes the high bits of the state, and the cast keeps
  // eight of them.
  for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 23);
  for (size_t offset : {0, 1, 3, 8, 15}) {
    for (size_t length = 0; length <= 300; ++length) {
      const std::string piece = data.substr(offset, length);
      ASSERT_EQ(Crc32(0, piece.data(), piece.size()), ReferenceCrc(piece))
          << "offset " << offset << " length " << length;
    }
  }
  // Lengths near 1 KiB and 64 KiB start at offset 1, so they are misaligned; the second check also
  // continues the CRC after the first 100 bytes.
  for (size_t length : {1023, 1024, 65536, 69999}) {
    const std::string piece = data.substr(1, length);
    EXPECT_EQ(Crc32(0, piece.data(), piece.size()), ReferenceCrc(piece)) << length;
    EXPECT_EQ(Crc32(Crc32(0, piece.data(), 100), piece.data() + 100, piece.size() - 100),
              ReferenceCrc(piece)) << length;
  }
}

// Files are compared and summed piece by piece; the pieces are 1 MiB.
TEST(FileComparisonTest, SameBytesAndDigest) {
  TempDir tmp;
  DriveTable table = DriveTable::Parse("C=" + tmp.Path());
  PosixFiles files(table);
  // 3 MiB + 17 bytes spans four 1 MiB pieces, and the last piece holds 17 bytes; the marks every
  // 4099 bytes keep the pieces from equalling one another.
  std::string big(3 * (1 << 20) + 17, 'a');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  std::string last_differs = big;
  last_differs.back() = 'b';
  std::string second_piece_differs = big;
  // Byte 1 MiB + 5 lies in the second piece, so the first piece still matches.
  second_piece_differs[(1 << 20) + 5] ^= 1;
  WriteFile(tmp.Sub("big"), big);
  struct Case {
    std::string what;
    std::string other;  // "" with `missing`: no file at all
    bool missing;
    bool same;
  } cases[] = {
      {"the same", big, false, true},
      {"last byte", last_differs, false, false},
      {"in the second piece", second_piece_differs, false, false},
      {"one byte longer", big + "x", false, false},
      {"one byte shorter", big.substr(0, big.size() - 1), false, false},
      {"exactly one piece shorter", big.substr(0, 2 * (1 << 20)), false, false},
      {"missing", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so the missing case really has none.
    std::remove(tmp.Sub("other").c_str());
    if (!c.missing) WriteFile(tmp.Sub("other"), c.other);
    EXPECT_EQ(SameBytes(files, "C:\\big", "C:\\other"), c.same);
    // Both argument orders must give the same answer.
    EXPECT_EQ(SameBytes(files, "C:\\other", "C:\\big"), c.same);
    auto digest = DigestOf(files, "C:\\other");
    ASSERT_EQ(digest.has_value(), !c.missing);
    if (digest) {
      EXPECT_EQ(digest->size, c.other.size());
      EXPECT_EQ(digest->crc, Crc32(0, c.other.data(), c.other.size()));
    }
  }
  WriteFile(tmp.Sub("empty"), "");
  // The same file, named in a different letter case, is expected to compare equal.
  EXPECT_TRUE(SameBytes(files, "C:\\empty", "C:\\EMPTY"));
  EXPECT_EQ(DigestOf(files, "C:\\empty")->size, 0u);
  // A folder is not a file.
  EXPECT_FALSE(SameBytes(files, "C:\\", "C:\\"));
  EXPECT_FALSE(DigestOf(files, "C:\\").has_value());
}

}  // namespace
}  // namespace qd
