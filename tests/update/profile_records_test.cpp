#include "update/profile_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"
#include "update/record_text.h"

namespace qd {
namespace {

using testing::DriveSandbox;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::WriteFile;

RememberedPackage Sample() {
  return RememberedPackage{"http://127.0.0.1:8080/trvcont/VUVidedi.zip",
                           {"\"5f-1a2b\"", "Sun, 13 Dec 2026 00:49:58 GMT"},
                           {{"VUVidedi.exe", 1234567, 0xDEADBEEF, ""},
                            {"qdLuLir.exe", 0, 0, ""},
                            {"strutox.dat", 15, 0x0000ABCD, ""}},
                           "1.0.0.12"};
}

// The text with its check line made again, as a careful forger would.
std::string Resealed(std::string text) {
  const size_t check = text.rfind("crc=");
  text.resize(check);
  return text + "crc=" + CrcText(Crc32(0, text.data(), text.size())) + "\r\n";
}

TEST(RememberedPackageTest, WhatWasWrittenIsReadBack) {
  std::string why;
  for (const RememberedPackage& remembered :
       {Sample(), RememberedPackage{"u", {"\"e\"", ""}, {{"RoDudaZu.exe", 1, 2, ""}}, ""},
        RememberedPackage{"u", {"", "date"}, {{"TABELIX.DAT", 3, 4, ""}}, ""},
        RememberedPackage{"u", {"\"e\"", ""}, {{"VUVidedi.exe", 1, 2, ""}}, "1.2.0.10",
                          {{"C:\\app\\VUVidedi.exe", 70000, 1765000000123456789u, 0},
                           {"\\\\server\\con spazi\\VUVidedi.exe", 1, 0, 0}}}}) {
    auto read = ParseRemembered(FormatRemembered(remembered), why);
    ASSERT_TRUE(read.has_value()) << why;
    EXPECT_TRUE(*read == remembered);
  }
}

// Whatever is wrong with the file, it is refused with a reason, never
// half-trusted.
TEST(RememberedPackageTest, DamagedOrForeignTextIsRefused) {
  const std::string good = FormatRemembered(Sample());
  std::string flipped = good;
  flipped[good.find("1234567")] = '9';
  struct Case {
    std::string what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 20)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"a size changed", flipped},
      {"something after the check line", good + "file=1 00000000 VUVidedi.exe\r\n"},
      {"line ends changed", [&] {
         std::string text = good;
         for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
         return text;
       }()},
      {"another header", Resealed("qdLuLir pacchetto ricordato 2" + good.substr(good.find("\r\n")))},
      {"no validators", Resealed(FormatRemembered(
                            RememberedPackage{"u", {"", ""}, {{"VUVidedi.exe", 1, 2, ""}}, ""}))},
      {"no files", Resealed(FormatRemembered(RememberedPackage{"u", {"\"e\"", ""}, {}, ""}))},
      {"a file the installation does not take",
       Resealed(FormatRemembered(RememberedPackage{"u", {"\"e\"", ""}, {{"leggimi.txt", 1, 2, ""}}, ""}))},
      {"a bad CRC", Resealed(FormatRemembered(Sample()).replace(good.find("deadbeef"), 8, "DEADBEEF"))},
      {"a bad size", Resealed(FormatRemembered(Sample()).replace(good.find("1234567"), 7, "-1"))},
      {"only a newer installation, no file",
       Resealed(FormatRemembered(RememberedPackage{"u", {"\"e\"", ""}, {}, "", {{"C:\\a\\VUVidedi.exe", 1, 2, 0}}}))},
      {"a newer installation without its time", [] {
         std::string text = FormatRemembered(RememberedPackage{
             "u", {"\"e\"", ""}, {{"VUVidedi.exe", 1, 2, ""}}, "", {{"C:\\a\\VUVidedi.exe", 1, 2, 0}}});
         return Resealed(text.replace(text.find("piu-recente=1 2 "), 16, "piu-recente=1 "));
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(ParseRemembered(c.text, why).has_value());
    EXPECT_FALSE(why.empty());
  }
}

TEST(RememberedPackageTest, OnlyShortPrintableValidatorsAreUsed) {
  EXPECT_TRUE(UsableValidators({"\"a\"", ""}));
  EXPECT_TRUE(UsableValidators({"", "Sun, 13 Dec 2026 00:49:58 GMT"}));
  EXPECT_FALSE(UsableValidators({"", ""}));
  EXPECT_FALSE(UsableValidators({"\"a\r\nb\"", ""}));
  EXPECT_FALSE(UsableValidators({std::string(600, 'x'), ""}));
}

// The records of one profile: "QDtemp" with one run folder in it.
class ProfileRecordsTest : public ::testing::Test {
 protected:
  ProfileRecordsTest() { testing::MakeDirs(sandbox_.Native("QDtemp/run1")); }
  std::string Beside(const std::string& name) const { return sandbox_.Native("QDtemp/" + name); }
  static InstallationPlan Plan() {
    return MakeInstallationPlan({{"VUVidedi.exe", 11, 0x11111111, ""}, {"STRUTOX.DAT", 5, 0x22222222, ""}},
                                "C:\\QDtemp\\run1", {"C:\\app\\"}, "C:\\dati\\");
  }

  DriveSandbox sandbox_;
  MemoryLog log_;
  ProfileRecords records_{sandbox_.files_, log_, "C:\\QDtemp\\run1"};
};

TEST_F(ProfileRecordsTest, RememberedPackageIsReadBackForItsAddressOnly) {
  InstallationPlan plan = Plan();
  plan.version = "1.2.0.11";
  records_.RememberPackage("http://a/VUVidedi.zip", {"\"e1\"", ""}, plan);
  // Written through the run folder, nothing left there.
  EXPECT_TRUE(NativeExists(Beside(kFilePacchettoRicordato)));
  EXPECT_FALSE(NativeExists(sandbox_.Native("QDtemp/run1/") + kFilePacchettoRicordato));

  std::optional<RememberedPackage> read = records_.LoadPackage("http://a/VUVidedi.zip");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->files, plan.files);
  EXPECT_EQ(read->version, "1.2.0.11");
  EXPECT_EQ(read->validators.etag, "\"e1\"");
  EXPECT_TRUE(log_.lines.empty());

  EXPECT_FALSE(records_.LoadPackage("http://b/VUVidedi.zip").has_value());
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], "Pacchetto ricordato ignorato: riguarda un altro indirizzo "
                           "(http://a/VUVidedi.zip) - C:\\QDtemp\\" +
                               std::string(kFilePacchettoRicordato));
}

TEST_F(ProfileRecordsTest, AFileTooLargeToBeOursIsIgnored) {
  WriteFile(Beside(kFilePacchettoRicordato), std::string(64 * 1024 + 1, 'x'));
  EXPECT_FALSE(records_.LoadPackage("http://a/VUVidedi.zip").has_value());
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_NE(log_.lines[0].find("file troppo grande"), std::string::npos) << log_.lines[0];
}

// A server that gives nothing to ask it about next time makes the run forget
// the package it remembered: the next run downloads. Only a server that
// gives no validator at all is worth a log line.
TEST_F(ProfileRecordsTest, UnusableValidatorsForgetTheRememberedPackage) {
  const struct {
    const char* what;
    HttpValidators validators;
    bool logged;
  } cases[] = {
      {"none", {"", ""}, true},
      {"a control character", {"\"a\nb\"", ""}, false},
      {"too long", {std::string(600, 'e'), ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.lines.clear();
    records_.RememberPackage("http://a/VUVidedi.zip", {"\"e1\"", ""}, Plan());
    ASSERT_TRUE(NativeExists(Beside(kFilePacchettoRicordato)));
    records_.RememberPackage("http://a/VUVidedi.zip", c.validators, Plan());
    EXPECT_FALSE(NativeExists(Beside(kFilePacchettoRicordato)));
    EXPECT_EQ(log_.lines.size(), c.logged ? 1u : 0u);
  }
}

// The folders the guard left holding a newer release are remembered with
// their executables as they are: a folder stays current for the package as
// long as its executable has the size and time of last write it had then.
TEST_F(ProfileRecordsTest, FoldersLeftNewerStayCurrentWhileTheirExecutableIsUnchanged) {
  for (const char* folder : {"uno", "due", "tre"})
    WriteFile(sandbox_.Native(std::string(folder) + "/VUVidedi.exe"), "MZ 1.3");
  records_.RememberPackage("http://a/VUVidedi.zip", {"\"e1\"", ""}, Plan(),
                           {"C:\\uno\\", "C:\\due\\", "C:\\tre\\", "C:\\vuota\\"});
  std::optional<RememberedPackage> read = records_.LoadPackage("http://a/VUVidedi.zip");
  ASSERT_TRUE(read.has_value());
  // A folder without an executable has nothing to be remembered by.
  ASSERT_EQ(read->newer.size(), 3u);
  const std::vector<std::string> folders = {"C:\\app\\", "C:\\uno\\", "C:\\due\\",
                                            "C:\\tre\\", "C:\\vuota\\"};
  EXPECT_EQ(StillNewer(sandbox_.files_, *read, folders),
            (std::vector<std::string>{"C:\\uno\\", "C:\\due\\", "C:\\tre\\"}));
  // Another size; the same size written at another time.
  WriteFile(sandbox_.Native("due/VUVidedi.exe"), "MZ 1.2.0.10");
  WriteFile(sandbox_.Native("tre/VUVidedi.exe"), "MZ 1.0");
  std::filesystem::last_write_time(sandbox_.Native("tre/VUVidedi.exe"),
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::hours(30));
  EXPECT_EQ(StillNewer(sandbox_.files_, *read, folders), std::vector<std::string>{"C:\\uno\\"});
  std::remove(sandbox_.Native("uno/VUVidedi.exe").c_str());
  EXPECT_TRUE(StillNewer(sandbox_.files_, *read, folders).empty());
}

TEST_F(ProfileRecordsTest, InstalledFilesAreRecordedAndReadBack) {
  const std::vector<InstalledFile> installed = {
      {"C:\\app\\VUVidedi.exe", 11, 1765000000123456789u, 0x11111111},
      {"C:\\dati\\nome con spazi.DAT", 0, 0, 0},
  };
  std::string why;
  ASSERT_TRUE(records_.RecordInstalled(installed, why)) << why;
  EXPECT_EQ(records_.LoadInstalled(), installed);

  // A name a record line cannot hold is refused, and the record before stays.
  EXPECT_FALSE(records_.RecordInstalled({{"C:\\app\\a\r\nfile=1 2 00000000 x", 1, 2, 3}}, why));
  EXPECT_NE(why.find("nome non registrabile"), std::string::npos) << why;
  EXPECT_EQ(records_.LoadInstalled(), installed);

  // A record changed by hand is no record.
  std::string text = ReadFile(Beside(kFileInstallazioniVerificate));
  text[text.find("11 ")] = '2';
  WriteFile(Beside(kFileInstallazioniVerificate), text);
  EXPECT_TRUE(records_.LoadInstalled().empty());
}

// Only a file that is there as the package has it (its size) is recorded.
TEST_F(ProfileRecordsTest, TheInstallationRecordsWhatMatchesThePlan) {
  WriteFile(sandbox_.Native("app/VUVidedi.exe"), std::string(11, 'v'));
  WriteFile(sandbox_.Native("dati/STRUTOX.DAT"), "short");  // 5 bytes, as planned
  InstallationPlan plan = Plan();
  plan.data_files[0].file.size = 6;  // not what lies there
  records_.RecordInstallation(plan);
  const std::vector<InstalledFile> recorded = records_.LoadInstalled();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "C:\\app\\VUVidedi.exe");
  EXPECT_EQ(recorded[0].size, 11u);
  EXPECT_EQ(recorded[0].crc, 0x11111111u);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ProfileRecordsTest, AKeptPackageIsReplacedWholeOrNotAtAll) {
  WriteFile(sandbox_.Native("QDtemp/run1/VUVidedi.zip"), "new package");
  WriteFile(Beside(kFilePacchettoConservato), "old package");
  EXPECT_EQ(records_.KeptPackage(), "C:\\QDtemp\\" + std::string(kFilePacchettoConservato));

  records_.KeepPackage("C:\\QDtemp\\run1\\missing.zip");
  EXPECT_EQ(ReadFile(Beside(kFilePacchettoConservato)), "old package");
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].rfind("Pacchetto non conservato: ", 0), 0u) << log_.lines[0];

  records_.KeepPackage("C:\\QDtemp\\run1\\VUVidedi.zip");
  EXPECT_EQ(ReadFile(Beside(kFilePacchettoConservato)), "new package");
  EXPECT_FALSE(NativeExists(sandbox_.Native("QDtemp/run1/") + kFilePacchettoConservato));
  // The package itself under a second name: no byte was copied, and the
  // run folder keeps its package.
  struct stat package, kept;
  ASSERT_EQ(stat(sandbox_.Native("QDtemp/run1/VUVidedi.zip").c_str(), &package), 0);
  ASSERT_EQ(stat(Beside(kFilePacchettoConservato).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, package.st_ino);

  // A package that cannot be linked (a sealed one, on no folder's volume)
  // is copied.
  WriteFile(sandbox_.Native("QDtemp/run1/VUVidedi.zip"), "sealed package");
  {
    const std::unique_ptr<SealedFile> sealed =
        sandbox_.files_.Seal("C:\\QDtemp\\run1\\VUVidedi.zip");
    records_.KeepPackage(sealed->Path());
  }
  EXPECT_EQ(ReadFile(Beside(kFilePacchettoConservato)), "sealed package");
  ASSERT_EQ(stat(Beside(kFilePacchettoConservato).c_str(), &kept), 0);
  EXPECT_NE(kept.st_ino, package.st_ino);
  EXPECT_FALSE(NativeExists(sandbox_.Native("QDtemp/run1/") + kFilePacchettoConservato));
  EXPECT_EQ(log_.lines.size(), 1u);
}

TEST_F(ProfileRecordsTest, TheDatabaseMarkIsSetAndCleared) {
  EXPECT_FALSE(records_.DatabasePending());
  records_.MarkDatabasePending("C:\\dati\\");
  EXPECT_TRUE(records_.DatabasePending());
  records_.ClearDatabasePending();
  EXPECT_FALSE(records_.DatabasePending());
  records_.ClearDatabasePending();  // nothing to clear: no complaint
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace qd
