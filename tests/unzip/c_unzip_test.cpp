/*
 * Unit tests of cUnzip run against the fake unzip library, reached through the FakeUnzipTest
 * fixture and its shared state_. Each test queues entries or callback calls into state_->script,
 * drives cUnzip through Directory, Unzip or GetVersion, and then checks what the library recorded
 * in state_->requests or what each queued call returned. The tests cover option words stored as 1
 * and 0, how the selection becomes the include list, index and overflow errors raised as RunError,
 * the 1023-name limit, the version record sent and read back, and how callback texts reach the
 * client's handlers.
 */
#include "unzip/c_unzip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_unzip_fixture.h"
#include "support_lib/temp_dir.h"

namespace qd::testing {
namespace {

using fake_unzip::CallKind;

class CUnzipTest : public FakeUnzipTest {
 protected:
  // Every test starts with an archive name set, so Unzip and Directory reach the library.
  CUnzipTest() : unzip_(*environment_) { unzip_.ZipFile("C:\\pkg.zip"); }

  // Lists the given entry paths through the stand-in, then clears the script.
  void List(const std::vector<std::string>& paths) {
    // Directory must return 0 here; the script and the requests are then cleared so a later Unzip
    // replays none of these entries and LastRequest sees only later calls.
    for (const std::string& path : paths) QueueEntry(path);
    ASSERT_EQ(unzip_.Directory(), 0);
    state_->script.clear();
    state_->requests.clear();
  }

  // Callers expect at least one recorded library call; the EXPECT reports it when there is none.
  const fake_unzip::Request& LastRequest() {
    EXPECT_FALSE(state_->requests.empty());
    return state_->requests.back();
  }

  cUnzip unzip_;
};

// The getter and setter members share one name, and the member-pointer types in the table pick the
// const getter or the bool setter overload.
struct BooleanOption {
  const char* name;
  bool (cUnzip::*get)() const;
  void (cUnzip::*set)(bool);
  int32_t UnzipOptions::*field;
};

const BooleanOption kBooleanOptions[] = {
    {"ExtractOnlyNewer", &cUnzip::ExtractOnlyNewer, &cUnzip::ExtractOnlyNewer,
     &UnzipOptions::ExtractOnlyNewer},
    {"SpaceToUnderScore", &cUnzip::SpaceToUnderScore, &cUnzip::SpaceToUnderScore,
     &UnzipOptions::SpaceToUnderScore},
    {"PromptToOverwrite", &cUnzip::PromptToOverwrite, &cUnzip::PromptToOverwrite,
     &UnzipOptions::PromptToOverwrite},
    {"TestZip", &cUnzip::TestZip, &cUnzip::TestZip, &UnzipOptions::TestZip},
    {"UseFolderNames", &cUnzip::UseFolderNames, &cUnzip::UseFolderNames,
     &UnzipOptions::UseFolderNames},
    {"OverwriteExisting", &cUnzip::OverwriteExisting, &cUnzip::OverwriteExisting,
     &UnzipOptions::OverwriteExisting},
    {"ConvertCRToCRLF", &cUnzip::ConvertCRToCRLF, &cUnzip::ConvertCRToCRLF,
     &UnzipOptions::ConvertCRToCRLF},
    {"CaseSensitiveFileNames", &cUnzip::CaseSensitiveFileNames, &cUnzip::CaseSensitiveFileNames,
     &UnzipOptions::CaseSensitiveFileNames},
};

TEST_F(CUnzipTest, NewObjectIsEmptyWithEveryOptionOff) {
  cUnzip fresh(*environment_);
  for (const BooleanOption& option : kBooleanOptions) {
    SCOPED_TRACE(option.name);
    EXPECT_FALSE((fresh.*option.get)());
  }
  EXPECT_EQ(fresh.MessageLevel(), 0);
  EXPECT_EQ(fresh.ZipFile(), "");
  EXPECT_EQ(fresh.UnzipFolder(), "");
  EXPECT_EQ(fresh.FileCount(), 0);
  const UnzipOptions& fields = fresh.Options().fields;
  const auto* words = reinterpret_cast<const int32_t*>(&fields);
  // Reads the record as 32-bit words and reports any non-zero one by its byte offset.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(words[i], 0) << "offset " << i * 4;
}

// Each option is tested on its own object, so the word sum below can only come from the option
// just set.
TEST_F(CUnzipTest, BooleanOptionsAreStoredAsOneAndZeroAndReachTheLibrary) {
  for (const BooleanOption& option : kBooleanOptions) {
    SCOPED_TRACE(option.name);
    cUnzip unzip(*environment_);
    unzip.ZipFile("C:\\pkg.zip");
    (unzip.*option.set)(true);
    EXPECT_TRUE((unzip.*option.get)());
    EXPECT_EQ(unzip.Options().fields.*option.field, 1);
    // Cleared so LastRequest is the call made by this Unzip.
    state_->requests.clear();
    unzip.Unzip();
    EXPECT_EQ(LastRequest().options.*option.field, 1);
    // Only this field is set.
    const auto* words = reinterpret_cast<const int32_t*>(&LastRequest().options);
    int set = 0;
    for (int i = 0; i < 15; ++i) set += words[i];
    EXPECT_EQ(set, 1);

    (unzip.*option.set)(false);
    EXPECT_FALSE((unzip.*option.get)());
    EXPECT_EQ(unzip.Options().fields.*option.field, 0);
  }
}

TEST_F(CUnzipTest, MessageLevelIsStoredUnchanged) {
  // No clamping: negative and large levels come back as given.
  for (int32_t level : {0, 1, 2, -7, 123456}) {
    unzip_.MessageLevel(level);
    EXPECT_EQ(unzip_.MessageLevel(), level);
    EXPECT_EQ(unzip_.Options().fields.MessageLevel, level);
  }
}

// Entries 2 and 4 are deselected, leaving three names in list order, in library slash form, then
// the empty terminating slot, with every later slot null.
TEST_F(CUnzipTest, UnzipPassesTheSelectedEntriesInListOrder) {
  List({"docs/readme.txt", "a.txt", "docs/sub/b.txt", "c.txt", "d/e/f.bin"});
  unzip_.FileSelected(2, false);
  unzip_.FileSelected(4, false);
  unzip_.UnzipFolder("C:\\dest");
  EXPECT_FALSE(unzip_.Unzip());

  const fake_unzip::Request& request = LastRequest();
  EXPECT_EQ(request.include_count, 3);
  EXPECT_EQ(request.include,
            (std::vector<std::string>{"docs/readme.txt", "docs/sub/b.txt", "d/e/f.bin", ""}));
  EXPECT_TRUE(request.include_rest_null);
  EXPECT_EQ(request.exclude_count, 0);
  EXPECT_EQ(request.options.ListOnly, 0);
  // The drive-form paths reach the library in POSIX form: "C:\pkg.zip" arrives as "/pkg.zip".
  EXPECT_EQ(request.archive_path, "/pkg.zip");
  EXPECT_EQ(request.destination_folder, "/dest");
  // Unzip reads the selection and leaves the list alone.
  EXPECT_EQ(unzip_.FileCount(), 5);
  EXPECT_FALSE(unzip_.FileSelected(2));
  EXPECT_TRUE(unzip_.FileSelected(3));
}

// A count of 0 with only the empty terminator asks for the whole archive; both an empty list and a
// fully selected one give it.
TEST_F(CUnzipTest, WholeArchiveWhenEverythingOrNothingWasListed) {
  // Nothing listed.
  unzip_.UnzipFolder("C:\\dest");
  unzip_.Unzip();
  EXPECT_EQ(LastRequest().include_count, 0);
  EXPECT_EQ(LastRequest().include, std::vector<std::string>{""});

  // Everything listed and left selected.
  List({"a.txt", "b/c.txt"});
  unzip_.Unzip();
  EXPECT_EQ(LastRequest().include_count, 0);
  EXPECT_EQ(LastRequest().include, std::vector<std::string>{""});
}

// With every entry deselected no request is made and Unzip reports no problem.
TEST_F(CUnzipTest, NothingSelectedExtractsNothing) {
  List({"a.txt", "b/c.txt"});
  unzip_.FileSelected(1, false);
  unzip_.FileSelected(2, false);
  EXPECT_FALSE(unzip_.Unzip());
  EXPECT_TRUE(state_->requests.empty());
}

// Without an archive name the library is never called and Unzip returns false.
TEST_F(CUnzipTest, EmptyZipFileDoesNotCallTheLibrary) {
  cUnzip unzip(*environment_);
  unzip.UnzipFolder("C:\\dest");
  EXPECT_FALSE(unzip.Unzip());
  EXPECT_TRUE(state_->requests.empty());
}

TEST_F(CUnzipTest, ResultCodesShowInTheResults) {
  for (int32_t code : {0, 1, 11, -3}) {
    SCOPED_TRACE(code);
    state_->result_code = code;
    // Any non-zero code, negative ones included, makes Directory return -1 and Unzip return true.
    EXPECT_EQ(unzip_.Directory(), code != 0 ? -1 : 0);
    EXPECT_EQ(unzip_.Unzip(), code != 0);
  }
}

TEST_F(CUnzipTest, ZipFileEmptiesTheListAndDirectoryAddsToIt) {
  List({"a.txt", "docs/b.txt"});
  // Directory appends to the list, so two listings of two entries give 4; only setting ZipFile
  // empties it.
  List({"a.txt", "docs/b.txt"});
  EXPECT_EQ(unzip_.FileCount(), 4);  // a second listing appends

  unzip_.ZipFile("C:\\other.zip");
  EXPECT_EQ(unzip_.ZipFile(), "C:\\other.zip");
  EXPECT_EQ(unzip_.FileCount(), 0);
  EXPECT_THROW(unzip_.Filename(1), RunError);
}

// Valid indexes run from 1 to FileCount; 0, -1, 3 and 1000 must each raise kErrSubscript, and the
// failing setter must leave the selection as it was.
TEST_F(CUnzipTest, EntryGettersRefuseIndexesOutsideTheList) {
  List({"a.txt", "b.txt"});
  const std::vector<std::pair<const char*, std::function<void(int32_t)>>> getters = {
      {"Filename", [&](int32_t i) { unzip_.Filename(i); }},
      {"FileDirectory", [&](int32_t i) { unzip_.FileDirectory(i); }},
      {"FileSize", [&](int32_t i) { unzip_.FileSize(i); }},
      {"FilePackedSize", [&](int32_t i) { unzip_.FilePackedSize(i); }},
      {"FileCompressionRatio", [&](int32_t i) { unzip_.FileCompressionRatio(i); }},
      {"FileDate", [&](int32_t i) { unzip_.FileDate(i); }},
      {"FileCRC", [&](int32_t i) { unzip_.FileCRC(i); }},
      {"FileCompressionMethod", [&](int32_t i) { unzip_.FileCompressionMethod(i); }},
      {"FileEncrypted", [&](int32_t i) { unzip_.FileEncrypted(i); }},
      {"FileSelected", [&](int32_t i) { unzip_.FileSelected(i); }},
      {"FileSelected let", [&](int32_t i) { unzip_.FileSelected(i, false); }},
  };
  for (const auto& [name, call] : getters) {
    for (int32_t index : {0, -1, 3, 1000}) {
      SCOPED_TRACE(::testing::Message() << name << "(" << index << ")");
      try {
        call(index);
        ADD_FAILURE() << "no error";
      } catch (const RunError& error) {
        EXPECT_EQ(error.Number(), kErrSubscript);
      }
    }
  }
  EXPECT_TRUE(unzip_.FileSelected(1));  // the failing lets changed nothing
  EXPECT_TRUE(unzip_.FileSelected(2));
  for (const auto& [name, call] : getters) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(call(1));
    EXPECT_NO_THROW(call(2));
  }
}

TEST_F(CUnzipTest, PackedSizeIsComputedIn32Bits) {
  struct Case {
    uint32_t size;
    int32_t ratio;
    int32_t packed;  // when it fits
    bool overflow;
  };
  // The packed size is size times ratio divided by 100 in 32-bit signed arithmetic: 7 x 50 = 350
  // gives 3, and -350 truncates to -3; 21474836 x 100 = 2147483600 fits below 2147483647, but
  // 21474837 x 100 = 2147483700 overflows and raises kErrOverflow; 0xFFFFFF9C read as signed is
  // -100, and -100 x 10 / 100 = -10.
  const Case cases[] = {
      {1000, 45, 450, false},
      {7, 50, 3, false},
      {7, -50, -3, false},  // truncated toward zero
      {0, 99, 0, false},
      {21474836, 100, 21474836, false},  // product 2147483600 fits
      {21474837, 100, 0, true},
      {100000000, 45, 0, true},
      {0xFFFFFF9Cu, 10, -10, false},  // a size of 2^32-100 reads back as -100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " x " << c.ratio);
    // The script and list are rebuilt each case, so the list always holds the one entry just
    // queued.
    state_->script.clear();
    fake_unzip::Call& call = QueueEntry("f.bin");
    call.entry.size = c.size;
    call.entry.ratio = c.ratio;
    unzip_.ZipFile("C:\\pkg.zip");
    unzip_.Directory();
    ASSERT_EQ(unzip_.FileCount(), 1);
    if (c.overflow) {
      try {
        unzip_.FilePackedSize(1);
        ADD_FAILURE() << "no error";
      } catch (const RunError& error) {
        EXPECT_EQ(error.Number(), kErrOverflow);
      }
    } else {
      EXPECT_EQ(unzip_.FilePackedSize(1), c.packed);
    }
  }
}

TEST_F(CUnzipTest, EntryLibraryNameJoinsWithSlashes) {
  // An empty folder gives the name alone, and backslashes in the name become slashes too.
  EXPECT_EQ(cUnzip::EntryLibraryName("", "a.txt"), "a.txt");
  EXPECT_EQ(cUnzip::EntryLibraryName("docs", "readme.txt"), "docs/readme.txt");
  EXPECT_EQ(cUnzip::EntryLibraryName("a\\b\\c", "d.txt"), "a/b/c/d.txt");
  EXPECT_EQ(cUnzip::EntryLibraryName("a\\b", "x\\y"), "a/b/x/y");
}

TEST_F(CUnzipTest, SelectionOf1023NamesPassesAnd1024Fail) {
  std::vector<std::string> paths;
  // 1025 entries; deselecting the first leaves 1024 names, which Unzip refuses with kErrSubscript
  // from source "qdLuLir.VBUnzip" before making any library call.
  for (int i = 1; i <= 1025; ++i) paths.push_back("d/f" + std::to_string(i));
  List(paths);
  unzip_.FileSelected(1, false);  // 1024 names
  try {
    unzip_.Unzip();
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Number(), kErrSubscript) << error.Describe();
    EXPECT_EQ(error.Source(), "qdLuLir.VBUnzip");
  }
  EXPECT_TRUE(state_->requests.empty());

  // With 1023 names the call goes through: the first selected entry is f3, the last f1025, and
  // slot 1023 holds the empty terminator.
  unzip_.FileSelected(2, false);  // 1023 names
  EXPECT_FALSE(unzip_.Unzip());
  ASSERT_EQ(LastRequest().include_count, 1023);
  EXPECT_EQ(LastRequest().include[0], "d/f3");
  EXPECT_EQ(LastRequest().include[1022], "d/f1025");
  EXPECT_EQ(LastRequest().include[1023], "");
}

TEST_F(CUnzipTest, GetVersionReadsTheFourthGroupAndThePaddedBetaText) {
  struct Case {
    std::string beta;  // "" leaves the blanks the record was prepared with
    std::string extra;
  };
  // The returned beta text stops at the first NUL and is padded with blanks to 10: "b" gives "b"
  // and nine blanks, a leading NUL gives ten blanks, and ten bytes with no NUL come back whole.
  const Case cases[] = {
      {"", std::string(10, ' ')},  // the 9 blanks prepared, padded to 10
      {"b", "b         "},
      {std::string("\0xyz", 4), "          "},
      {"0123456789", "0123456789"},  // no NUL at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    *state_ = fake_unzip::State{};
    state_->version_reply.Version4[0] = 6;
    state_->version_reply.Version4[1] = 0;
    state_->version_reply.Version4[2] = 255;
    state_->version_reply.Version1[0] = 9;  // other groups are not read
    state_->version_beta = c.beta;
    int32_t major = -1, minor = -1, revision = -1;
    UnzipDateTime date{2001, 2, 3, 4, 5, 6};
    std::string extra = "untouched";
    unzip_.GetVersion(major, minor, revision, date, extra);
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 255);
    EXPECT_EQ(extra, c.extra);
    EXPECT_EQ(date, (UnzipDateTime{2001, 2, 3, 4, 5, 6}));
  }
  // The record as the library received it.
  const UnzipVersionInfo& sent = state_->version_received;
  EXPECT_EQ(sent.Length, 64u);
  EXPECT_EQ(sent.Flags, 0u);
  EXPECT_EQ(std::string(sent.BetaLevel, 10), std::string(9, ' ') + '\0');
  EXPECT_EQ(std::string(sent.Date, 20), std::string(19, ' ') + '\0');
  EXPECT_EQ(std::string(sent.ZlibVersion, 10), std::string(9, ' ') + '\0');
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sent.Version1[i] | sent.Version2[i] | sent.Version3[i] | sent.Version4[i], 0);
  }
}

TEST_F(CUnzipTest, GetVersionPassesTheLoadErrorUnchanged) {
  TempDir empty;
  // An empty folder as the executable folder leaves no library to load, and the load error must
  // come through with its number and without the ".VBUnzip" source.
  process_.executable_folder = table_.ToWindows(empty.Path());
  UnzipEnvironment environment(files_, process_, loader_, code_page_);
  cUnzip unzip(environment);
  int32_t major = 0, minor = 0, revision = 0;
  UnzipDateTime date;
  std::string extra;
  try {
    unzip.GetVersion(major, minor, revision, date, extra);
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Number(), kErrDllLoad);
    EXPECT_EQ(error.Source().find(".VBUnzip"), std::string::npos) << error.Describe();
  }
}

TEST_F(CUnzipTest, GetVersionNeedsOnlyItsOwnEntryPoint) {
  // This folder holds a build of the fake library without Wiz_SingleEntryUnzip, so GetVersion
  // still works while Directory raises RunError.
  process_.executable_folder = table_.ToWindows(QDLULIR_FAKE_UNZIP_NO_ENTRY_DIR);
  UnzipEnvironment environment(files_, process_, loader_, code_page_);
  cUnzip unzip(environment);
  int32_t major = 0, minor = 0, revision = 0;
  UnzipDateTime date;
  std::string extra;
  EXPECT_NO_THROW(unzip.GetVersion(major, minor, revision, date, extra));
  unzip.ZipFile("C:\\pkg.zip");
  EXPECT_THROW(unzip.Directory(), RunError);
}

// Without handlers text and service calls return 0 (so the library is never told to stop), the
// overwrite question returns 100, and a password request returns 1.
TEST_F(CUnzipTest, ClientWithoutHandlersGetsTheDefaults) {
  QueueText(CallKind::kText, "progress message");
  QueueText(CallKind::kService, "service message");
  Queue(CallKind::kOverwrite).bytes = "a/b.txt";
  Queue(CallKind::kPassword);
  unzip_.UnzipFolder("C:\\dest");
  EXPECT_FALSE(unzip_.Unzip());
  EXPECT_EQ(state_->script[0].result, 0);
  EXPECT_EQ(state_->script[1].result, 0);    // never cancels
  EXPECT_EQ(state_->script[2].result, 100);  // overwrite answer
  EXPECT_EQ(state_->script[3].result, 1);    // password refused
}

TEST_F(CUnzipTest, EventsCarryWhatTheLibrarySent) {
  QueueText(CallKind::kText, "  inflating: dir/file.txt");
  QueueText(CallKind::kService, "dir\\file.txt");
  Queue(CallKind::kOverwrite).bytes = "dir/file.txt";
  Queue(CallKind::kPassword);
  std::vector<std::string> seen;
  unzip_.Progress = [&](int32_t count, const std::string& message) {
    seen.push_back("progress " + std::to_string(count) + " " + message);
  };
  unzip_.Cancel = [&](const std::string& message, bool&) { seen.push_back("cancel " + message); };
  unzip_.OverwritePrompt = [&](const std::string& file, int32_t& response) {
    seen.push_back("overwrite " + file + " " + std::to_string(response));
    response = 3;
  };
  unzip_.PasswordRequest = [&](std::string& password, bool&) {
    seen.push_back("password");
    password = "pw";
  };
  unzip_.Unzip();
  // Slashes become backslashes in progress texts and overwrite names, while the service text
  // reaches Cancel unchanged; the overwrite handler starts from 100 and its 3 is returned to the
  // library, and a given password makes the request return 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"progress 1   inflating: dir\\file.txt",
                                            "cancel dir/file.txt", "overwrite dir\\file.txt 100",
                                            "password"}));
  EXPECT_EQ(state_->script[2].result, 3);
  EXPECT_EQ(state_->script[3].result, 0);
}

}  // namespace
}  // namespace qd::testing
