/*
 * Tests PosixProfile's GetString and WriteString on Windows-style INI files reached through a
 * drive sandbox, where C: resolves to the temporary folder's c subfolder. The tests pin down the
 * reading rules, cutting to size and the text encodings: UTF-8, Windows-1252 and UTF-16 in either
 * byte order. They also cover writes that must be refused and leave the file byte for byte as it
 * was. Each test writes or inspects the raw file through Native() and calls profile_ only with
 * drive paths. After writes, FolderNames checks that cont.ini is the only name left in the folder.
 * Permission tests hand the folder and file to another user and make their calls through
 * RunUnprivileged.
 */
#include "platform/posix/posix_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/profile_text.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"
#include "support_lib/unprivileged.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::NativeExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Every call to profile_ gets this drive path; the sandbox resolves it to the same file as
// Native(), which the tests write and read directly.
constexpr char kFile[] = "C:\\cont.ini";
// A result equal to this means no value was found or the file could not be read. Its eight
// characters let a size of 4 show that the default is cut too, to "Not".
constexpr char kDefault[] = "NotFound";

class ProfileTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  // files_ comes from the DriveSandbox base, which is built before the member profile_, so it
  // exists when profile_ receives it.
  ProfileTest()
      : DriveSandbox("C=c"), profile_(files_) {}

  std::string Native() const { return dir_.Sub("c/cont.ini"); }
  // With the default size of 256, at most 255 characters come back (see
  // ResultIsCutToSizeMinusOne).
  std::string Read(const std::string& section, const std::string& key, int size = 256) {
    return profile_.GetString(section, key, kDefault, size, kFile);
  }
  // Names in the folder of the file, to see that no temporary file stays.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub("c")))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted before being compared with a
    // fixed vector.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The folder of the file and the file as an ordinary user has them, for
  // the tests of what such a user is refused (see RunUnprivileged).
  void HandOverToTheUnprivilegedUser() {
    testing::OpenTheWayDown(dir_.Sub("c"));
    // A failed ASSERT here returns only from this helper; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(testing::GiveToUnprivilegedUser(dir_.Sub("c")));
    ASSERT_TRUE(testing::GiveToUnprivilegedUser(Native()));
  }

  PosixProfile profile_;
};

TEST_F(ProfileTest, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;
  };
  // Rules shown by the table: a line is a comment only when ';' is its first non-blank; a ';'
  // later in a value is kept. Quotes are stripped only as a matching outer pair after trimming.
  // The first copy of a key, and of a section, wins. Case folding is ASCII only. Bytes that are
  // not UTF-8 read as Windows-1252.
  const Case cases[] = {
      {"plain", "[LIROX]\r\nDB=archivio\r\n", "LIROX", "DB", "archivio"},
      {"names without regard to case", "[lirox]\r\nPathDb=x\r\n", "LIROX", "PATHDB", "x"},
      {"blanks and tabs around names and values",
       " \t[ \tLIROX\t ]\t\r\n \t DB \t= \t arch ivio \t\r\n", "LIROX", "DB", "arch ivio"},
      {"blanks around the asked names", "[LIROX]\r\nDB=x\r\n", " LIROX\t", "\tDB ", "x"},
      {"name with inner blanks", "[A]\r\nDB NAME = x\r\n", "A", "DB NAME", "x"},
      {"double quotes removed", "[A]\r\nk=\"  a b  \"\r\n", "A", "k", "  a b  "},
      {"single quotes removed", "[A]\r\nk='x'\r\n", "A", "k", "x"},
      {"quotes removed after trimming", "[A]\r\nk=  \"x\"\t \r\n", "A", "k", "x"},
      {"only the outer pair", "[A]\r\nk=\"\"x\"\"\r\n", "A", "k", "\"x\""},
      {"empty quotes", "[A]\r\nk=\"\"\r\n", "A", "k", ""},
      {"mismatched quotes kept", "[A]\r\nk=\"x'\r\n", "A", "k", "\"x'"},
      {"one quote kept", "[A]\r\nk=\"\r\n", "A", "k", "\""},
      {"quote only at the start kept", "[A]\r\nk=\"x\r\n", "A", "k", "\"x"},
      {"semicolon line is a comment", "[A]\r\n;k=1\r\n", "A", "k", kDefault},
      {"indented comment", "[A]\r\n \t; k=1\r\n", "A", "k", kDefault},
      {"hash is no comment", "[A]\r\n#k=1\r\n", "A", "#k", "1"},
      {"no comment after a value", "[A]\r\nk=x ; note\r\n", "A", "k", "x ; note"},
      {"line without = is no key", "[A]\r\nk\r\n", "A", "k", kDefault},
      {"line without = then the key", "[A]\r\nk\r\nk=2\r\n", "A", "k", "2"},
      {"first key wins", "[A]\r\nk=1\r\nK=2\r\n", "A", "k", "1"},
      {"second copy of a section ignored", "[A]\r\nj=1\r\n[B]\r\n[a]\r\nk=2\r\n", "A", "k",
       kDefault},
      {"keys before any section ignored", "k=0\r\n[A]\r\n", "A", "k", kDefault},
      {"key of the next section", "[A]\r\n[B]\r\nk=1\r\n", "A", "k", kDefault},
      {"key in another section only", "[B]\r\nk=1\r\n", "A", "k", kDefault},
      {"section name ends at its first ]", "[A]B]\r\nk=1\r\n", "A", "k", "1"},
      {"text after ] ignored", "[A] tail\r\nk=1\r\n", "A", "k", "1"},
      {"section without ]", "[A\r\nk=1\r\n", "A", "k", "1"},
      {"value holds =", "[A]\r\nk=a=b\r\n", "A", "k", "a=b"},
      {"LF line ends", "[A]\nj=0\nk=1\n", "A", "k", "1"},
      {"CR line ends", "[A]\rj=0\rk=1\r", "A", "k", "1"},
      {"mixed line ends", "[B]\r\nk=0\n[A]\rk=1\r\n", "A", "k", "1"},
      {"no line end at the end", "[A]\r\nk=1", "A", "k", "1"},
      {"k= is empty text", "[A]\r\nk=\r\n", "A", "k", ""},
      {"k= and blanks is empty text", "[A]\r\nk= \t \r\n", "A", "k", ""},
      {"empty file", "", "A", "k", kDefault},
      // A file that is not UTF-8 reads through Windows-1252.
      {"non-UTF-8 bytes read as Windows-1252", "[A]\r\nk=\xE0\xFF\x80 \x01\r\n", "A", "k",
       "\xC3\xA0\xC3\xBF\xE2\x82\xAC \x01"},
      {"non-UTF-8 section name", "[\xC8\xE9]\r\nk=1\r\n", "\xC3\x88\xC3\xA9", "k", "1"},
      {"no case folding beyond ASCII", "[\xC8]\r\nk=1\r\n", "\xC3\xA8", "k", kDefault},
      {"UTF-8 byte order mark skipped", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // WriteFile replaces the whole file on each pass, so no case sees the text of the one before.
    WriteFile(Native(), c.text);
    EXPECT_EQ(Read(c.section, c.key), c.expected);
  }
}

TEST_F(ProfileTest, ResultIsCutToSizeMinusOne) {
  const std::string long_value(300, 'v');
  // Key q holds the same 300 characters inside quotes. The quotes are removed before the cut, so q
  // and k give identical results.
  WriteFile(Native(), "[A]\r\nk=" + long_value + "\r\nq=\"" + long_value + "\"\r\n");
  struct Case {
    const char* key;
    const char* default_value;
    int size;
    std::string expected;
  };
  // Worked sizes: 300 characters with size 256 give 255, and size 301 gives all 300. Sizes 1, 0
  // and -5 give empty text. The default is cut the same way and loses its trailing blanks first.
  const Case cases[] = {
      {"k", kDefault, 256, std::string(255, 'v')},
      {"q", kDefault, 256, std::string(255, 'v')},  // quotes go first
      {"k", kDefault, 301, long_value},
      {"k", kDefault, 1, ""},
      {"k", kDefault, 0, ""},
      {"k", kDefault, -5, ""},
      {"missing", kDefault, 4, "Not"},
      {"missing", "abc  ", 256, "abc"},  // a default loses its trailing blanks
      {"missing", "", 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " size " + std::to_string(c.size));
    EXPECT_EQ(profile_.GetString("A", c.key, c.default_value, c.size, kFile), c.expected);
  }
}

TEST_F(ProfileTest, FileThatCannotBeReadGivesTheDefault) {
  // No file exists yet, so the read finds nothing, and it must not leave a file behind.
  EXPECT_EQ(Read("A", "k"), kDefault);
  EXPECT_FALSE(NativeExists(Native())) << "reading must not create the file";

  MakeDirs(Native());  // a folder where the file should be
  EXPECT_EQ(Read("A", "k"), kDefault);
  // The sandbox maps only drive C, so a path on Q: has no file behind it and gives the default.
  EXPECT_EQ(profile_.GetString("A", "k", kDefault, 256, "Q:\\cont.ini"), kDefault);
}

TEST_F(ProfileTest, UnreadableFileGivesTheDefault) {
  WriteFile(Native(), "[A]\r\nk=1\r\n");
  HandOverToTheUnprivilegedUser();
  // The same user reads it while it may.
  EXPECT_EQ(testing::RunUnprivileged([&] { return Read("A", "k"); }), "1");
  // Mode 0 clears every permission bit. A superuser ignores these bits, so the refused read is
  // checked under the unprivileged user.
  chmod(Native().c_str(), 0);
  EXPECT_EQ(testing::RunUnprivileged([&] { return Read("A", "k"); }), kDefault);
}

TEST_F(ProfileTest, FileNameMatchedWithoutRegardToCase) {
  WriteFile(Native(), "[A]\r\nk=1\r\n");
  // The name differs only in case from cont.ini, yet it resolves to the existing file.
  EXPECT_EQ(profile_.GetString("A", "k", kDefault, 256, "c:\\CONT.INI"), "1");
  EXPECT_TRUE(profile_.WriteString("A", "k", "2", "c:\\CONT.INI"));
  EXPECT_EQ(ReadFile(Native()), "[A]\r\nk=2\r\n");
  // The write went into the existing cont.ini; no second file spelled CONT.INI was made.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
}

TEST_F(ProfileTest, WritingRulesKeepEveryOtherByte) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // Rules shown by the table: a replaced line becomes name=value with the file's own spelling of
  // the name. Its trailing comment goes, but its own line end stays. A new key goes right after
  // the last key line of the first copy of its section, ahead of comments and blank lines. A new
  // section goes at the end with CRLF endings, and a last line without an end gets CRLF first. A
  // Windows-1252 file gets the value in that code page, with '?' for a character it lacks.
  const Case cases[] = {
      {"missing file created", std::nullopt, "MAIN", "PATHLOG", "C:\\u\\QdLOG\\",
       "[MAIN]\r\nPATHLOG=C:\\u\\QdLOG\\\r\n"},
      {"empty file", "", "MAIN", "k", "v", "[MAIN]\r\nk=v\r\n"},
      {"value replaced in place, spelling of names kept",
       "; head\r\n[lirox]\r\n  Db = old ; x\r\nOther=1\r\n\r\n[MAIN]\r\nA=1\r\n", "LIROX", "DB",
       "new", "; head\r\n[lirox]\r\nDb=new\r\nOther=1\r\n\r\n[MAIN]\r\nA=1\r\n"},
      {"replaced line keeps its LF", "[A]\nk=1\nj=2\n", "A", "k", "9", "[A]\nk=9\nj=2\n"},
      {"replaced line keeps its CR", "[A]\rk=1\rj=2", "A", "K", "9", "[A]\rk=9\rj=2"},
      {"replaced last line keeps having no end", "[A]\r\nk=1", "A", "k", "9", "[A]\r\nk=9"},
      {"first of two keys replaced", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "9",
       "[A]\r\nk=9\r\nk=2\r\n"},
      {"new key after the last key", "[A]\r\nk=1\r\n; c\r\n\r\n[B]\r\nx=1\r\n", "A", "j", "2",
       "[A]\r\nk=1\r\nj=2\r\n; c\r\n\r\n[B]\r\nx=1\r\n"},
      {"new key in a section with no keys", "[A]\r\n;k=1\r\n[B]\r\n", "A", "k", "2",
       "[A]\r\nk=2\r\n;k=1\r\n[B]\r\n"},
      {"new key after a header with no line end", "[A]", "A", "j", "2", "[A]\r\nj=2\r\n"},
      {"new key after a last key with no line end", "[A]\r\nk=1", "A", "j", "2",
       "[A]\r\nk=1\r\nj=2\r\n"},
      {"new key in a CR file", "[A]\rk=1\r", "A", "j", "2", "[A]\rk=1\rj=2\r\n"},
      {"new key goes to the first copy of its section", "[A]\r\nk=1\r\n[B]\r\n[A]\r\nj=1\r\n", "A",
       "j", "2", "[A]\r\nk=1\r\nj=2\r\n[B]\r\n[A]\r\nj=1\r\n"},
      {"key before any section left alone", "k=0\r\n[A]\r\n", "A", "k", "1",
       "k=0\r\n[A]\r\nk=1\r\n"},
      {"new section at the end", "[A]\r\nk=1\r\n", "B", "j", "2", "[A]\r\nk=1\r\n[B]\r\nj=2\r\n"},
      {"new section after a last line with no end", "[A]\r\nk=1", "B", "j", "2",
       "[A]\r\nk=1\r\n[B]\r\nj=2\r\n"},
      {"new section after LF, no blank line", "[A]\nk=1\n", "B", "j", "2",
       "[A]\nk=1\n[B]\r\nj=2\r\n"},
      {"new section after blank lines", "[A]\r\nk=1\r\n\r\n", "B", "j", "2",
       "[A]\r\nk=1\r\n\r\n[B]\r\nj=2\r\n"},
      {"file of comments only", "; only a note", "A", "k", "1", "; only a note\r\n[A]\r\nk=1\r\n"},
      {"value written exactly as given", "[A]\r\nk=1\r\n", "A", "k", "  \"q\" ; x=y ",
       "[A]\r\nk=  \"q\" ; x=y \r\n"},
      {"empty value", "[A]\r\nk=1\r\n", "A", "k", "", "[A]\r\nk=\r\n"},
      // A file that is not UTF-8 is Windows-1252: every other byte kept (the
      // undefined 0x81 too), the value written in that code page.
      {"Windows-1252 file", "[A]\r\nx=\xE0\xFF\r\nk=1\r\n\x80\x81\r\n", "A", "k",
       "\xC3\x88\xC3\xA9 \xE2\x82\xAC", "[A]\r\nx=\xE0\xFF\r\nk=\xC8\xE9 \x80\r\n\x80\x81\r\n"},
      {"Windows-1252 file, a character it lacks", "[A]\r\nk=\xE8\r\n", "A", "k",
       "\xCE\xA9\xC3\xA0", "[A]\r\nk=?\xE0\r\n"},
      {"Windows-1252 section and key found by their UTF-8 names", "[S\xE8]\r\nchiave\xE0=1\r\n",
       "S\xC3\xA8", "chiave\xC3\xA0", "2", "[S\xE8]\r\nchiave\xE0=2\r\n"},
      {"UTF-8 file stays UTF-8", "[A]\r\nk=\xC3\xA8\r\n", "A", "k", "\xC3\xA0 \xE2\x82\xAC",
       "[A]\r\nk=\xC3\xA0 \xE2\x82\xAC\r\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "2",
       "\xEF\xBB\xBF[A]\r\nk=2\r\n"},
      {"byte order mark only", "\xEF\xBB\xBF", "A", "k", "2", "\xEF\xBB\xBF[A]\r\nk=2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove reports false instead of failing when the file is absent, so the cases that start
    // with no file work too.
    std::filesystem::remove(Native());
    if (c.before) WriteFile(Native(), *c.before);
    EXPECT_TRUE(profile_.WriteString(c.section, c.key, c.value, kFile));
    EXPECT_EQ(ReadFile(Native()), c.after);
    // The write leaves no temporary or backup name beside the file.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
  }
}

TEST_F(ProfileTest, WindowsFilesAreReadThroughWindows1252) {
  // What Windows writes (PATHDB=C:\Dati è\ in its code page) reads as UTF-8;
  // a UTF-8 file reads as it is.
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"[LIROX]\r\nPATHDB=C:\\Dati \xE8\\\r\n", "LIROX", "PATHDB", "C:\\Dati \xC3\xA8\\"},
      {"[S\xE8]\r\nchiave\xC0=\x80 \x81 \x9F\r\n", "S\xC3\xA8", "chiave\xC3\x80",
       "\xE2\x82\xAC \xC2\x81 \xC5\xB8"},
      {"[S]\r\nk=citt\xC3\xA0\r\n", "S", "k", "citt\xC3\xA0"},
  };
  // The third case is valid UTF-8 already, so it comes back byte for byte instead of being read as
  // Windows-1252.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(Native(), c.content);
    EXPECT_EQ(Read(c.section, c.key), c.value);
  }
}

// UTF-16 as Windows' own text files hold it (Notepad's "Unicode" and
// "Unicode big endian"): its mark, two bytes per unit, in either order.
std::string Utf16(const std::u16string& text, bool big_endian) {
  // The byte order mark comes first. Then each 16-bit unit is split into its high and low byte and
  // written in the chosen order: 'A' (0x0041) gives 00 41 big-endian and 41 00 little-endian. A
  // surrogate pair is two units, so an emoji takes four bytes.
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes.push_back(big_endian ? high : low);
    bytes.push_back(big_endian ? low : high);
  }
  return bytes;
}

TEST_F(ProfileTest, Utf16FilesAreReadAndWrittenInUtf16) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    // A surrogate pair (an emoji) and a lone surrogate stay as they are.
    const std::u16string before =
        u"[LIROX]\r\nPATHDB=C:\\Dati \u00E8\\\r\nDB=vuvidedi\r\n"
        u"[MAIN]\r\nfaccina=\U0001F600\r\nsola=a\xD800z\r\n";
    // Reads convert UTF-16 to UTF-8, and the section and key names still match without regard to
    // case.
    WriteFile(Native(), Utf16(before, big_endian));
    EXPECT_EQ(Read("LIROX", "PATHDB"), "C:\\Dati \xC3\xA8\\");
    EXPECT_EQ(Read("lirox", "db"), "vuvidedi");
    EXPECT_EQ(Read("MAIN", "faccina"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Read("MAIN", "sola"), "a\xEF\xBF\xBDz");  // as U+FFFD

    // TIPODB is new, so it lands after DB, the last key of LIROX. NUOVA is a new section and lands
    // at the end.
    EXPECT_TRUE(profile_.WriteString("LIROX", "TIPODB", "ACCESS2000", kFile));
    EXPECT_TRUE(profile_.WriteString("LIROX", "PATHDB", "D:\\Citt\xC3\xA0\\", kFile));
    EXPECT_TRUE(profile_.WriteString("NUOVA", "k", "\xE2\x82\xAC", kFile));
    // The whole file stays in its own byte order with its mark. The lone surrogate in sola keeps
    // its original unit, although reading it gives U+FFFD.
    EXPECT_EQ(ReadFile(Native()),
              Utf16(u"[LIROX]\r\nPATHDB=D:\\Citt\u00E0\\\r\nDB=vuvidedi\r\nTIPODB=ACCESS2000\r\n"
                    u"[MAIN]\r\nfaccina=\U0001F600\r\nsola=a\xD800z\r\n"
                    u"[NUOVA]\r\nk=\u20AC\r\n",
                    big_endian));
    EXPECT_EQ(Read("LIROX", "PATHDB"), "D:\\Citt\xC3\xA0\\");
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
  }
}

// A file whose bytes are no text that converts back to them is read as
// well as it goes and never written into.
TEST_F(ProfileTest, FilesThatDoNotDecodeAreNeverWritten) {
  const std::string utf16 = Utf16(u"[S]\r\nk=v\r\n", false);
  struct Case {
    const char* what;
    std::string content;
    const char* read;  // the value of S/k
  };
  // Each of these still reads as far as it can: an odd trailing byte or NUL bytes do not stop the
  // value being found. UTF-16 without its mark finds nothing.
  const Case cases[] = {
      {"UTF-16 of an odd length", utf16 + "x", "v"},
      {"UTF-16 without its mark", utf16.substr(2), kDefault},
      {"single-byte text holding NUL", std::string("[S]\r\nk=v\r\n\0\0", 12), "v"},
      {"Windows-1252 holding NUL", std::string("[S]\r\nk=v\xE8\r\n\0", 12), "v\xC3\xA8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Native(), c.content);
    EXPECT_EQ(Read("S", "k"), c.read);
    // Both replacing an existing key and adding a new section are refused for these files.
    EXPECT_FALSE(profile_.WriteString("S", "k", "nuovo", kFile));
    EXPECT_FALSE(profile_.WriteString("T", "j", "nuovo", kFile));
    EXPECT_EQ(ReadFile(Native()), c.content);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
  }
}

TEST_F(ProfileTest, WrittenValuesReadBack) {
  // The writes start-up makes on a missing file, then read back.
  EXPECT_TRUE(profile_.WriteString("MAIN", "PATHLOG", "C:\\u\\QdLOG\\", kFile));
  EXPECT_TRUE(profile_.WriteString("MAIN", "PATHLOGPERS", "C:\\u\\QdLOG\\", kFile));
  EXPECT_TRUE(profile_.WriteString("LIROX", "TIPODB", "ACCESS2000", kFile));
  // Lower-case names find MAIN and PATHLOG, so the value is replaced in place and the file's
  // spelling stays.
  EXPECT_TRUE(profile_.WriteString("main", "pathlog", "D:\\log\\", kFile));
  EXPECT_EQ(ReadFile(Native()),
            "[MAIN]\r\nPATHLOG=D:\\log\\\r\nPATHLOGPERS=C:\\u\\QdLOG\\\r\n"
            "[LIROX]\r\nTIPODB=ACCESS2000\r\n");
  EXPECT_EQ(Read("MAIN", "PATHLOG"), "D:\\log\\");
  EXPECT_EQ(Read("MAIN", "PATHLOGPERS"), "C:\\u\\QdLOG\\");
  EXPECT_EQ(Read("LIROX", "TIPODB"), "ACCESS2000");
}

TEST_F(ProfileTest, FailedWritesLeaveTheFileAsItWas) {
  const std::string before = "[A]\r\nk=1\r\n";
  struct Case {
    const char* what;
    const char* file;
    std::string section;
    std::string key;
    std::string value;
  };
  // Each case fails for a different reason: a path that cannot be reached, a line break or NUL
  // that would split the line, or a name that would read back as another key or section.
  const Case cases[] = {
      {"missing folder", "C:\\nodir\\cont.ini", "A", "k", "2"},
      {"unknown drive", "Q:\\cont.ini", "A", "k", "2"},
      {"line break in the value", kFile, "A", "k", "2\r\n[B]\r\nx=1"},
      {"LF in the value", kFile, "A", "j", "2\nx=1"},
      {"CR in the key", kFile, "A", "j\rx", "2"},
      {"line break in the section", kFile, "A]\r\n[B", "k", "2"},
      {"NUL in the value", kFile, "A", "k", std::string("2\0x", 3)},
      // Names that would be read back as other names, or change other sections.
      {"key opening a section", kFile, "A", " [B]", "x"},
      {"key that is a comment", kFile, "A", ";k", "x"},
      {"= in the key", kFile, "A", "j=k", "x"},
      {"] in the section", kFile, "A]B", "k", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Native(), before);
    EXPECT_FALSE(profile_.WriteString(c.section, c.key, c.value, c.file));
    EXPECT_EQ(ReadFile(Native()), before);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
  }
  // The failed write to the missing folder did not create that folder.
  EXPECT_FALSE(NativeExists(dir_.Sub("c/nodir")));

  // A refused write does not create a missing file either.
  std::filesystem::remove(Native());
  // The value is refused before the missing file is created, so no empty file is left behind.
  EXPECT_FALSE(profile_.WriteString("A", "k", "1\r\n", kFile));
  EXPECT_FALSE(NativeExists(Native()));
}

TEST_F(ProfileTest, ReadOnlyFileIsNotWritten) {
  const std::string before = "[A]\r\nk=1\r\n";
  WriteFile(Native(), before);
  // Mode 0444 leaves the file readable but not writable, so both replacing a key and adding a
  // section are refused.
  chmod(Native().c_str(), 0444);
  EXPECT_FALSE(profile_.WriteString("A", "k", "2", kFile));
  EXPECT_FALSE(profile_.WriteString("B", "k", "2", kFile));
  EXPECT_EQ(ReadFile(Native()), before);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
}

TEST_F(ProfileTest, FolderInPlaceOfTheFileIsNotWritten) {
  MakeDirs(Native());
  EXPECT_FALSE(profile_.WriteString("A", "k", "2", kFile));
  EXPECT_TRUE(std::filesystem::is_directory(Native()));
  // The folder in the file's place is neither removed nor filled.
  EXPECT_TRUE(std::filesystem::is_empty(Native()));
}

// Writing keeps every other line, so a file that cannot be read is left alone.
TEST_F(ProfileTest, UnreadableFileIsNotWritten) {
  WriteFile(Native(), "[A]\r\nk=1\r\n");
  HandOverToTheUnprivilegedUser();
  // Mode 0200 lets the user write but not read. Since a write must keep every other line, it is
  // refused.
  chmod(Native().c_str(), 0200);
  EXPECT_EQ(testing::RunUnprivileged([&] {
              return profile_.WriteString("A", "j", "2", kFile) ? "written" : "refused";
            }),
            "refused");
  // Owner read and write come back so the test itself can read the file for the checks.
  chmod(Native().c_str(), 0600);
  EXPECT_EQ(ReadFile(Native()), "[A]\r\nk=1\r\n");
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
}

TEST_F(ProfileTest, WriteKeepsThePermissionsOfTheFile) {
  WriteFile(Native(), "[A]\r\nk=1\r\n");
  chmod(Native().c_str(), 0640);
  EXPECT_TRUE(profile_.WriteString("A", "k", "2", kFile));
  struct stat info;
  ASSERT_EQ(stat(Native().c_str(), &info), 0);
  // Only the permission bits (mask 0777) are compared, so the file-type bits in st_mode play no
  // part.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(Native()), "[A]\r\nk=2\r\n");
}

TEST_F(ProfileTest, WriteThroughALinkKeepsTheLink) {
  WriteFile(dir_.Sub("c/real/target.ini"), "[A]\r\nk=1\r\n");
  // create_symlink takes the target first, so Native() becomes a link to real/target.ini.
  std::filesystem::create_symlink(dir_.Sub("c/real/target.ini"), Native());
  EXPECT_TRUE(profile_.WriteString("A", "k", "2", kFile));
  // After the write, Native() is still a link and the new text is in the target.
  EXPECT_TRUE(std::filesystem::is_symlink(Native()));
  EXPECT_EQ(ReadFile(dir_.Sub("c/real/target.ini")), "[A]\r\nk=2\r\n");
  EXPECT_EQ(Read("A", "k"), "2");
}

TEST_F(ProfileTest, WritableFileInAFolderThatTakesNoNewFiles) {
  WriteFile(Native(), "[A]\r\nk=1\r\n");
  HandOverToTheUnprivilegedUser();
  // Mode 0555 lets no new entry be made in the folder. The existing file stays writable, but a new
  // file cannot be created.
  chmod(dir_.Sub("c").c_str(), 0555);
  EXPECT_EQ(testing::RunUnprivileged([&] {
              std::string report = profile_.WriteString("A", "k", "2", kFile) ? "written" : "refused";
              // C:\new.ini does not exist, so writing it needs a new entry in the locked folder
              // and is refused.
              report += profile_.WriteString("A", "k", "3", "C:\\new.ini") ? " written" : " refused";
              return report;
            }),
            "written refused");
  // Write permission on the folder comes back before the checks that read and list it.
  chmod(dir_.Sub("c").c_str(), 0755);
  EXPECT_EQ(ReadFile(Native()), "[A]\r\nk=2\r\n");
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"cont.ini"});
}

}  // namespace
}  // namespace qd
