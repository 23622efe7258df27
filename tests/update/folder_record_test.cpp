/*
 * Checks that FormatFolderRecord output parses back unchanged and that altered, truncated,
 * other-kind or malformed sealed text, or empty text, yields no record. It also checks that
 * SamePackage requires the same entries in the same order. Finally it checks the pending-database
 * mark read beside a data folder: a missing mark means no pending databases, a readable mark lists
 * names that are matched regardless of letter case, and an unreadable mark gives no list, which
 * DatabasePendingIn treats as every database pending.
 */
#include "update/folder_record.h"

#include <gtest/gtest.h>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"
#include "update/record_text.h"

namespace qd {
namespace {

using testing::TempDir;
using testing::WriteFile;

FolderRecord ARecord() {
  const PackageFile exe{"VUVidedi.exe", 1234, 0x0a0b0c0d, std::string(64, 'e')};
  const PackageFile data{"STRUTOX.DAT", 7, 0xdeadbeef, std::string(64, 'd')};
  FolderRecord record;
  record.version = "1.2.3.4";
  record.package = {exe, data};
  record.files = {{{"VUVidedi.exe", exe.size, exe.crc, exe.sha256}, 13379871230000000},
                  {{"nome con spazi.dat", 7, data.crc, ""}, 1}};
  record.databases = {"vuvidedi.MDB", "altro.MDB"};
  return record;
}

// What was written is read back; a record changed in any way, cut short or
// of another kind vouches for nothing.
TEST(FolderRecordTest, WhatWasWrittenIsReadBackAndNothingElse) {
  const std::string text = FormatFolderRecord(ARecord());
  std::optional<FolderRecord> back = ParseFolderRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "1.2.3.4");
  EXPECT_EQ(back->package, ARecord().package);
  EXPECT_EQ(back->files, ARecord().files);
  EXPECT_EQ(back->databases, ARecord().databases);

  std::string changed = text;
  // Changing a single digit is enough to make the parse fail.
  changed[changed.find("1234")] = '2';
  const std::string sealed_other_kind =
      Sealed("qdLuLir pacchetto ricordato 1\r\nversione=1\r\n");
  const std::string sealed_unknown_line =
      Sealed("qdLuLir cartella aggiornata 1\r\nversione=1\r\naltro=x\r\n");
  const std::string sealed_bad_file_line =
      Sealed("qdLuLir cartella aggiornata 1\r\nversione=1\r\nfile=12 x 00000000 - a\r\n");
  // Dropping the last three characters stands for a record that was cut short.
  for (const std::string& bad : {changed, text.substr(0, text.size() - 3), sealed_other_kind,
                                 sealed_unknown_line, sealed_bad_file_line, std::string()})
    EXPECT_FALSE(ParseFolderRecord(bad)) << bad;

  // One package: the same names, sizes, CRC-32s and SHA-256s in one order.
  std::vector<PackageFile> other = ARecord().package;
  EXPECT_TRUE(SamePackage(other, ARecord().package));
  other[1].sha256[0] = 'f';
  EXPECT_FALSE(SamePackage(other, ARecord().package));
  // The same entries in swapped order are not the same package.
  std::swap(other[0], other[1]);
  EXPECT_FALSE(SamePackage(other, ARecord().package));
}

// The mark beside the database: none, the databases it names, or (a mark
// that cannot be read) every one.
TEST(FolderRecordTest, PendingDatabasesBesideTheDatabase) {
  TempDir dir;
  DriveTable table = DriveTable::Parse("C=" + dir.Path());
  PosixFiles files(table);
  testing::MakeDirs(dir.Sub("dati"));
  // With no mark file present, the result is an empty list, not a missing one.
  EXPECT_EQ(PendingDatabases(files, "C:\\dati\\"), std::vector<std::string>{});
  EXPECT_FALSE(DatabasePendingIn(files, "C:\\dati\\", "vuvidedi.MDB"));

  WriteFile(dir.Sub(std::string("dati/") + kFileDatabaseInSospeso),
            PendingDatabasesText({"vuvidedi.MDB", "altro.MDB"}));
  EXPECT_EQ(PendingDatabases(files, "C:\\dati\\"),
            (std::vector<std::string>{"vuvidedi.MDB", "altro.MDB"}));
  // The name is matched regardless of letter case.
  EXPECT_TRUE(DatabasePendingIn(files, "C:\\dati\\", "VUVIDEDI.mdb"));
  EXPECT_FALSE(DatabasePendingIn(files, "C:\\dati\\", "terzo.MDB"));

  // When the mark cannot be read, PendingDatabases returns no list and every name counts as
  // pending, even one the mark never held.
  WriteFile(dir.Sub(std::string("dati/") + kFileDatabaseInSospeso), "in sospeso");
  EXPECT_FALSE(PendingDatabases(files, "C:\\dati\\"));
  EXPECT_TRUE(DatabasePendingIn(files, "C:\\dati\\", "terzo.MDB"));
}

}  // namespace
}  // namespace qd
