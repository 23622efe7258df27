/*
 * Checks that FileAppender gathers small writes and only writes them to the file once they fill a
 * piece, calls its callback with each piece only after that piece is already in the file, and that
 * Drop discards gathered bytes so that a later Flush writes and hands on nothing.
 */
#include "update/file_appender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class FileAppenderTest : public ::testing::Test, public testing::DriveSandbox {};

TEST_F(FileAppenderTest, WritesInWholePiecesAndHandsEachOnOnceWritten) {
  WriteFile(Native("out.bin"), "head");
  std::vector<size_t> pieces;  // each piece's size, and the file's then
  std::vector<size_t> file_sizes;
  FileAppender out(files_, Windows("out.bin"), [&](std::string piece) {
    pieces.push_back(piece.size());
    // Reading the file inside the callback shows that the piece is already on disk when it is
    // handed on.
    file_sizes.push_back(ReadFile(Native("out.bin")).size());
    return std::string();
  });
  // Two such writes stay under kWriteChunk and three pass it, so the third write sends all 3 *
  // third gathered bytes on as one piece.
  const std::string third(kWriteChunk / 3 + 1, 'x');

  out.Write(third.data(), third.size());
  out.Write(third.data(), third.size());
  EXPECT_EQ(ReadFile(Native("out.bin")), "head");  // less than a piece: held
  out.Write(third.data(), third.size());  // a piece is full
  ASSERT_EQ(pieces, std::vector<size_t>{3 * third.size()});
  EXPECT_EQ(file_sizes, std::vector<size_t>{4 + 3 * third.size()});

  out.Write("dropped", 7);
  // The 7 bytes are discarded, so they never appear in the final file.
  out.Drop();
  out.Flush();  // nothing gathered: nothing written, nothing handed on
  EXPECT_EQ(pieces.size(), 1u);
  out.Write("tail", 4);
  out.Flush();
  EXPECT_EQ(pieces, (std::vector<size_t>{3 * third.size(), 4}));
  EXPECT_EQ(ReadFile(Native("out.bin")), "head" + third + third + third + "tail");
}

}  // namespace
}  // namespace qd
