/*
 * Checks the settings reader and writer against real ini files on drive C:, which the sandbox maps
 * to the folder c of a temporary directory. Each test writes or inspects the native file directly,
 * then calls LeggiIni or ScriviIni through a SettingsFile built on a PosixProfile. The cases cover
 * reading, cutting long values at 255 characters, in-place writes, case-insensitive matching and
 * write failures that must stay silent.
 */
#include "support/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_profile.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::NativeExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class SettingsFileTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  // profile_ and settings_ are declared before ini_, so both exist when ini_ is built. FileIni can
  // be set afterwards because the path is looked up on every call.
  SettingsFileTest()
      : DriveSandbox("C=c"), profile_(files_),
        ini_(profile_, settings_) {
    settings_.FileIni = "C:\\cont.ini";
  }

  // C: is the sandbox folder c, so C:\cont.ini lies at c/cont.ini natively.
  std::string Native() const { return dir_.Sub("c/cont.ini"); }

  PosixProfile profile_;
  Settings settings_;
  SettingsFile ini_;
};

TEST_F(SettingsFileTest, LeggiIniReadsOrGivesEmptyText) {
  const std::string long_value(300, 'x');
  std::string accented;
  // 300 copies of the bytes C3 A0, 600 bytes in all; cutting to 255 characters keeps 510 of them.
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA0";  // "à"
  WriteFile(Native(),
            "[LIROX]\r\n"
            "PATHDB=C:\\dati\r\n"
            "A=NotFound\r\n"
            "B=\"NotFound\"\r\n"
            "C=NotFoundX\r\n"
            "D=notfound\r\n"
            "E=\r\n"
            "F=" + long_value + "\r\n"
            // The 255th character takes two bytes: it is kept whole.
            "G=" + long_value.substr(0, 254) + "\xC3\xA9\r\n"
            // 300 two-byte characters: cut after the 255th, never inside one.
            "H=" + accented + "\r\n"
            "[MAIN]\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  };
  // Lookups stay within the named section: PATHDB exists only under LIROX, so MAIN, a missing
  // section and a missing key all give empty text.
  const Case cases[] = {
      {"LIROX", "PATHDB", "C:\\dati"},
      {"LIROX", "A", ""},  // exactly "NotFound" reads as empty
      {"LIROX", "B", ""},
      {"LIROX", "C", "NotFoundX"},
      {"LIROX", "D", "notfound"},
      {"LIROX", "E", ""},
      {"LIROX", "F", long_value.substr(0, 255)},
      {"LIROX", "G", long_value.substr(0, 254) + "\xC3\xA9"},
      {"LIROX", "H", accented.substr(0, 2 * 255)},
      {"LIROX", "MISSING", ""},
      {"MAIN", "PATHDB", ""},
      {"NOSECTION", "PATHDB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini_.LeggiIni(c.section, c.key), c.expected);
  }
}

TEST_F(SettingsFileTest, ReadingNeverCreatesOrChangesTheFile) {
  EXPECT_EQ(ini_.LeggiIni("LIROX", "DB"), "");
  EXPECT_FALSE(NativeExists(Native()));

  // A file without the section must come back byte for byte, its bare \n line ends untouched.
  const std::string text = "[MAIN]\nPATHLOG=x\n";
  WriteFile(Native(), text);
  EXPECT_EQ(ini_.LeggiIni("LIROX", "DB"), "");
  EXPECT_EQ(ReadFile(Native()), text);
}

TEST_F(SettingsFileTest, EveryCallGoesToTheFileOfTheMoment) {
  WriteFile(Native(), "[LIROX]\r\nDB=uno\r\n");
  EXPECT_EQ(ini_.LeggiIni("LIROX", "DB"), "uno");
  WriteFile(Native(), "[LIROX]\r\nDB=due\r\n");  // changed by another program
  EXPECT_EQ(ini_.LeggiIni("LIROX", "DB"), "due");

  WriteFile(dir_.Sub("c/altro/cont.ini"), "[LIROX]\r\nDB=tre\r\n");
  // The new path is taken at call time: the write goes to altro, and the first file keeps the
  // value it had.
  settings_.FileIni = "C:\\altro\\cont.ini";
  EXPECT_EQ(ini_.LeggiIni("LIROX", "DB"), "tre");
  ini_.ScriviIni("LIROX", "DB", "quattro");
  EXPECT_EQ(ReadFile(dir_.Sub("c/altro/cont.ini")), "[LIROX]\r\nDB=quattro\r\n");
  EXPECT_EQ(ReadFile(Native()), "[LIROX]\r\nDB=due\r\n");
}

TEST_F(SettingsFileTest, ScriviIniAddsThenReplacesInPlace) {
  const std::string head = "; configurazione\r\n[LIROX]\r\nDB=archivio\r\n";
  const std::string tail = "\r\n[MAIN]\r\nPATHLOG=C:\\log\\\r\n";
  WriteFile(Native(), head + tail);

  // The new key goes straight after the section's last entry, before the blank line ahead of
  // [MAIN], not at the end of the file.
  ini_.ScriviIni("LIROX", "TIPODB", "ACCESS2000");
  EXPECT_EQ(ReadFile(Native()), head + "TIPODB=ACCESS2000\r\n" + tail);
  EXPECT_EQ(ini_.LeggiIni("LIROX", "TIPODB"), "ACCESS2000");

  // Section and key match regardless of case, and the replaced line keeps the key as the file
  // spelled it.
  ini_.ScriviIni("lirox", "tipodb", "SQL");
  EXPECT_EQ(ReadFile(Native()), head + "TIPODB=SQL\r\n" + tail);
  EXPECT_EQ(ini_.LeggiIni("LIROX", "TIPODB"), "SQL");
}

TEST_F(SettingsFileTest, EmptyValueReadsLikeAMissingKey) {
  ini_.ScriviIni("LIROX", "TIPODB", "");
  EXPECT_EQ(ReadFile(Native()), "[LIROX]\r\nTIPODB=\r\n");
  EXPECT_EQ(ini_.LeggiIni("LIROX", "TIPODB"), ini_.LeggiIni("LIROX", "CONNECTION"));
  EXPECT_EQ(ini_.LeggiIni("LIROX", "TIPODB"), "");
}

TEST_F(SettingsFileTest, LongValueWrittenWholeReadCut) {
  const std::string long_value(300, 'p');
  ini_.ScriviIni("MAIN", "PATHLOGPERS", long_value);
  EXPECT_EQ(ReadFile(Native()), "[MAIN]\r\nPATHLOGPERS=" + long_value + "\r\n");
  EXPECT_EQ(ini_.LeggiIni("MAIN", "PATHLOGPERS"), long_value.substr(0, 255));
}

TEST_F(SettingsFileTest, FailedWritesAreSilent) {
  const std::string text = "[MAIN]\r\nPATHLOG=x\r\n";
  WriteFile(Native(), text);
  // A read-only file: the write is dropped without an exception and the old value stays readable.
  chmod(Native().c_str(), 0444);
  EXPECT_NO_THROW(ini_.ScriviIni("MAIN", "PATHLOG", "y"));
  EXPECT_EQ(ReadFile(Native()), text);
  EXPECT_EQ(ini_.LeggiIni("MAIN", "PATHLOG"), "x");

  // A write does not create a missing folder, and reading from that path gives empty text.
  settings_.FileIni = "C:\\manca\\cont.ini";
  EXPECT_NO_THROW(ini_.ScriviIni("MAIN", "PATHLOG", "y"));
  EXPECT_FALSE(NativeExists(dir_.Sub("c/manca")));
  EXPECT_EQ(ini_.LeggiIni("MAIN", "PATHLOG"), "");
}

}  // namespace
}  // namespace qd
