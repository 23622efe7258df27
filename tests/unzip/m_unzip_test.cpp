/*
 * Tests the unzip bridge in two layers: first the pure helpers that split an entry path, swap
 * separators and build a carried date, then whole requests run against the fake library loaded by
 * the fixture. Each bridge test queues scripted callback calls in state_->script, runs Directory
 * or RunUnzipRequest, then reads back the requests the fake recorded and each call's result and
 * made flag. ActiveUnzip() and PasswordRefused() hold state shared across requests, so the tests
 * check them after both successful and failing requests. Looping tests clear script and requests
 * first, because a later request plays the same queued script again.
 */
#include "unzip/m_unzip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_unzip_fixture.h"
#include "support_lib/temp_dir.h"

namespace qd::testing {
namespace {

using fake_unzip::CallKind;

// The path is cut at its first NUL, then split at its last '/': the name stays in path and the
// folder gets the rest with '/' turned into '\\'. "a/b/c.txt" gives "c.txt" and "a\\b"; a path
// without '/' leaves the folder as it was.
TEST(SplitEntryPath, SplitsAtTheLastSeparator) {
  struct Case {
    std::string path, folder_before;
    std::string name, folder;
  };
  const Case cases[] = {
      {"a/b/c.txt", "", "c.txt", "a\\b"},
      {"c.txt", "", "c.txt", ""},
      {"c.txt", "kept", "c.txt", "kept"},  // no separator: the folder is left alone
      {"dir/", "", "", "dir"},
      {"/x", "", "x", ""},
      {"a/b/", "", "", "a\\b"},
      {std::string("a/b\0/c", 6), "", "b", "a"},  // cut at the first NUL
      {std::string("\0a/b", 4), "", "", ""},
      {"a\\b.txt", "", "a\\b.txt", ""},  // only "/" separates here
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    // Both arguments are changed in place, so each case works on copies.
    std::string path = c.path, folder = c.folder_before;
    SplitEntryPath(path, folder);
    EXPECT_EQ(path, c.name);
    EXPECT_EQ(folder, c.folder);
  }
}

// The result is the 1-based position just past the last replaced character, or 1 when none was
// found. In "a/b/c" the last '/' is the 4th character, so 5; "/" gives 2.
TEST(ReplaceSeparators, ReplacesEveryOccurrenceAndReportsTheLast) {
  struct Case {
    std::string text;
    char from, to;
    std::string replaced;
    int32_t result;
  };
  const Case cases[] = {
      {"a/b/c", '/', '\\', "a\\b\\c", 5},
      {"abc", '/', '\\', "abc", 1},
      {"", '/', '\\', "", 1},
      {"/", '/', '\\', "\\", 2},
      {"x\\y", '\\', '/', "x/y", 3},
      {"ab//", '/', '-', "ab--", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text " + c.text);
    std::string text = c.text;
    EXPECT_EQ(ReplaceSeparators(text, c.from, c.to), c.result);
    EXPECT_EQ(text, c.replaced);
  }
}

// Each field overflows into the next larger unit, in either direction. Month 0 of 2024 is December
// 2023, and day 0 of March 2024 is 29 February. Years 24 and 29 become 2024 and 2029, 30 and 99
// become 1930 and 1999, and 100 stays 100.
TEST(MakeDateTime, CarriesOutOfRangeValuesIntoTheNextUnit) {
  struct Case {
    int year, month, day, hour, minute, second;
    UnzipDateTime expected;
  };
  const Case cases[] = {
      {2024, 2, 29, 13, 5, 0, {2024, 2, 29, 13, 5, 0}},
      {2023, 2, 29, 0, 0, 0, {2023, 3, 1, 0, 0, 0}},
      {2024, 13, 1, 0, 0, 0, {2025, 1, 1, 0, 0, 0}},
      {2024, 0, 1, 0, 0, 0, {2023, 12, 1, 0, 0, 0}},
      {2024, 1, 0, 0, 0, 0, {2023, 12, 31, 0, 0, 0}},
      {2024, 3, 0, 0, 0, 0, {2024, 2, 29, 0, 0, 0}},
      {2024, 1, 31, 24, 0, 0, {2024, 2, 1, 0, 0, 0}},
      {2024, 1, 1, 0, 60, 0, {2024, 1, 1, 1, 0, 0}},
      {2024, 12, 31, 23, 59, 60, {2025, 1, 1, 0, 0, 0}},
      {2024, 1, 1, -1, 0, 0, {2023, 12, 31, 23, 0, 0}},
      {24, 6, 15, 8, 30, 0, {2024, 6, 15, 8, 30, 0}},
      {29, 1, 1, 0, 0, 0, {2029, 1, 1, 0, 0, 0}},
      {30, 1, 1, 0, 0, 0, {1930, 1, 1, 0, 0, 0}},
      {99, 1, 1, 0, 0, 0, {1999, 1, 1, 0, 0, 0}},
      {100, 1, 1, 0, 0, 0, {100, 1, 1, 0, 0, 0}},
      {9999, 12, 31, 23, 59, 0, {9999, 12, 31, 23, 59, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                      << ":" << c.minute << ":" << c.second);
    UnzipDateTime got = MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(got, c.expected) << got.year << "-" << got.month << "-" << got.day << " " << got.hour
                               << ":" << got.minute << ":" << got.second;
  }
}

// The check applies to the result after carrying: month 13 of 9999 carries into 10000, and day 0
// of year 100 falls back into year 99. Both are refused like 10000 and -5 are, so the two-digit
// mapping is applied only to the year as given.
TEST(MakeDateTime, RefusesDatesOutsideTheCalendar) {
  for (auto [year, month, day] :
       {std::tuple{10000, 1, 1}, {9999, 13, 1}, {100, 1, 0}, {-5, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << year << "-" << month << "-" << day);
    try {
      MakeDateTime(year, month, day, 0, 0, 0);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrInvalidCall);
    }
  }
}

class BridgeTest : public FakeUnzipTest {
 protected:
  // The one request the stand-in saw.
  const fake_unzip::Request& OnlyRequest() {
    // Records a failure unless the fake saw exactly one request.
    EXPECT_EQ(state_->requests.size(), 1u);
    return state_->requests.back();
  }
};

// A listing sends both name lists with a count of 0, yet each still holds one empty string with
// the rest of the slots null. ListOnly is set and no destination is given.
TEST_F(BridgeTest, ListingPassesEmptyNameListsAndTheArchivePath) {
  TempDir tmp;
  cUnzip unzip(*environment_);
  unzip.ZipFile(table_.ToWindows(tmp.Sub("pkg.zip")));
  EXPECT_EQ(unzip.Directory(), 0);

  const fake_unzip::Request& request = OnlyRequest();
  EXPECT_EQ(request.include_count, 0);
  EXPECT_EQ(request.include, std::vector<std::string>{""});
  EXPECT_TRUE(request.include_rest_null);
  EXPECT_EQ(request.exclude_count, 0);
  EXPECT_EQ(request.exclude, std::vector<std::string>{""});
  EXPECT_TRUE(request.exclude_rest_null);
  EXPECT_EQ(request.options.ListOnly, 1);
  // The archive path given in drive form reaches the library as a native path through the drive
  // table.
  EXPECT_EQ(request.archive_path, tmp.Sub("pkg.zip"));  // the platform's path
  EXPECT_EQ(request.destination_folder, "");
  EXPECT_TRUE(request.callbacks_filled);
  EXPECT_TRUE(request.callbacks_unused_empty);
  EXPECT_EQ(ActiveUnzip(), &unzip);  // still designates the last extractor
}

// The slot array holds 1024 entries. 1023 names fill all but the last slot, which stays the empty
// terminator. A count of 1024, a negative one or an exclude count of 2000 raises kErrSubscript
// before the library runs.
TEST_F(BridgeTest, NameListsOf1023NamesPassWholeAnd1024Fail) {
  cUnzip unzip(*environment_);
  UnzipOptionsRecord options;
  std::vector<std::string> names;
  for (int i = 1; i <= 1024; ++i) names.push_back("f" + std::to_string(i) + ".txt");

  // The arguments are the options record, the include count and names, then the exclude count and
  // names.
  EXPECT_EQ(RunUnzipRequest(unzip, options, 1023, names, 0, {}), 0);
  const fake_unzip::Request& request = OnlyRequest();
  ASSERT_EQ(request.include.size(), 1024u);
  EXPECT_EQ(request.include[0], "f1.txt");
  EXPECT_EQ(request.include[1022], "f1023.txt");
  EXPECT_EQ(request.include[1023], "");

  for (auto [include, exclude] : {std::pair{1024, 0}, {0, 1024}, {-1, 0}, {5, 2000}}) {
    SCOPED_TRACE(::testing::Message() << "include " << include << " exclude " << exclude);
    try {
      RunUnzipRequest(unzip, options, include, names, exclude, names);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrSubscript) << Describe(error);
      EXPECT_EQ(error.Source(), "qdLuLir.VBUnzip");
    }
    // A refused request also clears the active extractor.
    EXPECT_EQ(ActiveUnzip(), nullptr);
  }
  EXPECT_EQ(state_->requests.size(), 1u);  // the library was not called again
}

// An empty program folder makes loading fail with kErrDllLoad. A folder whose library lacks the
// entry point fails with kErrEntryPoint. Both are raised again under the bridge's source, with a
// description.
TEST_F(BridgeTest, MissingLibraryOrEntryPointIsRaisedAgainWithTheBridgeSource) {
  TempDir empty;
  struct Case {
    std::string folder;
    int number;
  };
  const Case cases[] = {
      {table_.ToWindows(empty.Path()), kErrDllLoad},
      {table_.ToWindows(QDLULIR_FAKE_UNZIP_NO_ENTRY_DIR), kErrEntryPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // A request that worked leaves ActiveUnzip set; the failing one clears it.
    cUnzip earlier(*environment_);
    earlier.ZipFile("C:\\a.zip");
    earlier.Directory();
    ASSERT_EQ(ActiveUnzip(), &earlier);

    // process_ is shared with environment_, which reads the folder at call time. The folder is
    // restored at the end of the loop so that the next case's earlier request finds the library
    // again.
    process_.executable_folder = c.folder;
    UnzipEnvironment environment(files_, process_, loader_, code_page_);
    cUnzip unzip(environment);
    unzip.ZipFile("C:\\a.zip");
    try {
      unzip.Directory();
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), c.number) << Describe(error);
      EXPECT_EQ(error.Source(), "qdLuLir.VBUnzip");
      EXPECT_FALSE(error.Description().empty());
    }
    EXPECT_EQ(ActiveUnzip(), nullptr);
    process_.executable_folder = table_.ToWindows(QDLULIR_FAKE_UNZIP_DIR);
  }
}

// The library name is joined to the program folder with one backslash; a folder ending in '\\'
// gets no second one.
TEST_F(BridgeTest, LibraryIsLookedForInTheProgramFolder) {
  process_.executable_folder = "C:\\opt\\tool";
  EXPECT_EQ(environment_->LibraryPath(), "C:\\opt\\tool\\vbuzip10.so");
  process_.executable_folder = "C:\\";
  EXPECT_EQ(environment_->LibraryPath(), "C:\\vbuzip10.so");
}

// With two password calls in one request the handler is asked once: a refusal answers 1 to both
// and sets PasswordRefused. The next request asks again, and an extractor without a handler
// answers 1 outright.
TEST_F(BridgeTest, PasswordRefusalHoldsForTheRestOfTheRequestOnly) {
  cUnzip unzip(*environment_);
  int asked = 0;
  unzip.PasswordRequest = [&](std::string&, bool&) { ++asked; };  // gives nothing
  Queue(CallKind::kPassword);
  Queue(CallKind::kPassword);
  unzip.ZipFile("C:\\secret.zip");
  unzip.Directory();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(state_->script[0].result, 1);
  EXPECT_EQ(state_->script[1].result, 1);
  EXPECT_TRUE(PasswordRefused());

  // The next request asks again.
  unzip.Directory();
  EXPECT_EQ(asked, 2);

  // A client that handles nothing refuses.
  cUnzip silent(*environment_);
  silent.ZipFile("C:\\secret.zip");
  silent.Directory();
  EXPECT_EQ(state_->script[0].result, 1);
  EXPECT_EQ(state_->script[1].result, 1);
}

// Blanks around the answer are trimmed and inner ones kept. A blank, empty or cancelled answer
// returns 1 and leaves the buffer as it was. A 300-character answer keeps 254 characters when the
// size is 256, and size 4 keeps "sec".
TEST_F(BridgeTest, PasswordIsCopiedTrimmedCutAndTerminated) {
  const std::string stale(255, 'Z');  // a longer text left by an earlier attempt
  struct Case {
    std::string name;
    std::string given;
    bool cancel;
    int32_t size;
    int32_t result;
    std::string copied;  // the buffer's text up to its first NUL
  };
  const Case cases[] = {
      {"plain", "secret", false, 256, 0, "secret"},
      {"blanks around", "  secret  ", false, 256, 0, "secret"},
      {"inner blank kept", " se cret ", false, 256, 0, "se cret"},
      {"blanks only", "    ", false, 256, 1, stale},
      {"empty", "", false, 256, 1, stale},
      {"cancelled", "secret", true, 256, 1, stale},
      {"300 characters", std::string(300, 'p'), false, 256, 0, std::string(254, 'p')},
      {"small buffer announced", "secret", false, 4, 0, "sec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->requests.clear();
    state_->script.clear();
    fake_unzip::Call& call = Queue(CallKind::kPassword);
    call.password_before = stale;
    call.password_size = c.size;
    cUnzip unzip(*environment_);
    unzip.PasswordRequest = [&](std::string& password, bool& cancel) {
      EXPECT_EQ(password, "");
      EXPECT_FALSE(cancel);
      password = c.given;
      cancel = c.cancel;
    };
    unzip.ZipFile("C:\\secret.zip");
    unzip.Directory();
    const fake_unzip::Call& made = state_->script[0];
    EXPECT_EQ(made.result, c.result);
    EXPECT_EQ(std::string(made.password_after.c_str()), c.copied);
    EXPECT_EQ(PasswordRefused(), c.result == 1);
    // Only the copied text and one NUL are written: bytes from there up to index 254 still hold
    // the earlier 'Z's.
    if (c.result == 0) {  // nothing written past the terminator
      const size_t rest = 254 - c.copied.size();
      EXPECT_EQ(made.password_after.substr(c.copied.size() + 1, rest), std::string(rest, 'Z'));
    }
  }
}

// The error the handler throws does not reach the caller; Directory still returns 0.
TEST_F(BridgeTest, PasswordLeftByAFailingHandlerStillCounts) {
  Queue(CallKind::kPassword);
  cUnzip unzip(*environment_);
  unzip.PasswordRequest = [](std::string& password, bool&) {
    password = "late";
    throw RunError(kErrInvalidCall, "handler failed");
  };
  unzip.ZipFile("C:\\secret.zip");
  EXPECT_EQ(unzip.Directory(), 0);
  // The password the handler left before failing still counts.
  EXPECT_EQ(state_->script[0].result, 0);
  EXPECT_EQ(std::string(state_->script[0].password_after.c_str()), "late");
}

// Every text call answers 0. Progress is raised only for lengths 2 to 31999, with count 1 and the
// text as the message.
TEST_F(BridgeTest, TextCallbackRaisesProgressOnlyForLengthsFrom2To31999) {
  struct Case {
    uint32_t length;
    int progress;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {32, 1}, {31999, 1}, {32000, 0}, {40000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length);
    state_->script.clear();
    fake_unzip::Call& call = Queue(CallKind::kText);
    call.bytes = std::string(c.length, 'm');
    call.length = c.length;
    cUnzip unzip(*environment_);
    std::vector<std::pair<int32_t, std::string>> progress;
    unzip.Progress = [&](int32_t count, const std::string& message) {
      progress.emplace_back(count, message);
    };
    unzip.ZipFile("C:\\a.zip");
    unzip.Directory();
    EXPECT_EQ(state_->script[0].result, 0);
    ASSERT_EQ(static_cast<int>(progress.size()), c.progress);
    if (c.progress == 1) {
      EXPECT_EQ(progress[0].first, 1);
      EXPECT_EQ(progress[0].second, std::string(c.length, 'm'));
    }
  }
}

// Text callbacks turn '/' into '\\' and stop at a NUL. A call with a null address and a length of
// 10 is skipped. A handler that throws on the first message still receives the later ones, and
// every call answers 0.
TEST_F(BridgeTest, TextCallbackConvertsSeparatorsAndCutsAtNul) {
  QueueText(CallKind::kText, "  inflating: a/b.txt");
  QueueText(CallKind::kText, std::string("short\0tail after the NUL", 24));
  // A null address with a non-zero length.
  Queue(CallKind::kText).null_address = true;  // ignored, not a crash
  state_->script.back().length = 10;
  QueueText(CallKind::kText, "after a failing handler");
  cUnzip unzip(*environment_);
  std::vector<std::string> messages;
  unzip.Progress = [&](int32_t, const std::string& message) {
    messages.push_back(message);
    if (messages.size() == 1) throw RunError(kErrInvalidCall, "handler failed");
  };
  unzip.ZipFile("C:\\a.zip");
  EXPECT_EQ(unzip.Directory(), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"  inflating: a\\b.txt", "short",
                                                "after a failing handler"}));
  for (const fake_unzip::Call& call : state_->script) EXPECT_EQ(call.result, 0);
}

// Service texts turn '\\' into '/', the opposite of text callbacks. A one-byte text raises no
// event. A handler setting cancel makes the call answer 1, and the library then makes no further
// calls.
TEST_F(BridgeTest, ServiceCallbackRaisesCancelAndStopsWhenAsked) {
  QueueText(CallKind::kService, "a\\b");
  QueueText(CallKind::kService, "x");  // one byte: no event, 0
  QueueText(CallKind::kService, "stop\\now");
  QueueText(CallKind::kText, "never made");
  cUnzip unzip(*environment_);
  std::vector<std::string> messages;
  unzip.Cancel = [&](const std::string& message, bool& cancel) {
    EXPECT_FALSE(cancel);
    messages.push_back(message);
    cancel = message == "stop/now";
  };
  unzip.ZipFile("C:\\a.zip");
  EXPECT_EQ(unzip.Directory(), -1);  // the stand-in answers a stop with a non-zero code
  EXPECT_EQ(messages, (std::vector<std::string>{"a/b", "stop/now"}));
  EXPECT_EQ(state_->script[0].result, 0);
  EXPECT_EQ(state_->script[1].result, 0);
  EXPECT_EQ(state_->script[2].result, 1);
  EXPECT_FALSE(state_->script[3].made);
}

// Without a Cancel handler every service call answers 0. With a handler, cancel set before a throw
// still counts, so the second call answers 1.
TEST_F(BridgeTest, ServiceCallbackWithoutHandlerNeverCancels) {
  QueueText(CallKind::kService, "a\\b");
  QueueText(CallKind::kService, "cancel, then fail");
  cUnzip silent(*environment_);
  silent.ZipFile("C:\\a.zip");
  silent.Directory();
  EXPECT_EQ(state_->script[0].result, 0);
  EXPECT_EQ(state_->script[1].result, 0);

  // A handler that sets cancel and then fails still stops the request.
  cUnzip failing(*environment_);
  failing.Cancel = [](const std::string& message, bool& cancel) {
    if (message == "cancel, then fail") {
      cancel = true;
      throw RunError(kErrInvalidCall, "handler failed");
    }
  };
  failing.ZipFile("C:\\a.zip");
  failing.Directory();
  EXPECT_EQ(state_->script[0].result, 0);
  EXPECT_EQ(state_->script[1].result, 1);
}

// The handler is raised with the file path in '\\' form and response preset to 100. The call
// answers whatever response holds afterwards, even if the handler throws, and answers 100 when
// there is no handler.
TEST_F(BridgeTest, OverwriteCallbackReturnsTheHandlersAnswer) {
  struct Case {
    std::string name;
    std::function<void(const std::string&, int32_t&)> handler;
    int32_t result;
  };
  const Case cases[] = {
      {"no handler", nullptr, 100},
      {"answered", [](const std::string&, int32_t& response) { response = 2; }, 2},
      {"left alone", [](const std::string&, int32_t&) {}, 100},
      {"failed before answering",
       [](const std::string&, int32_t&) { throw RunError(kErrInvalidCall, "x"); }, 100},
      {"failed after answering",
       [](const std::string&, int32_t& response) {
         response = 7;
         throw RunError(kErrInvalidCall, "x");
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->script.clear();
    Queue(CallKind::kOverwrite).bytes = "sub/dir/file.txt";
    cUnzip unzip(*environment_);
    std::string asked;
    int32_t raised_with = 0;
    if (c.handler) {
      unzip.OverwritePrompt = [&](const std::string& file, int32_t& response) {
        asked = file;
        raised_with = response;
        c.handler(file, response);
      };
    }
    unzip.ZipFile("C:\\a.zip");
    unzip.Directory();
    EXPECT_EQ(state_->script[0].result, c.result);
    if (c.handler) {
      EXPECT_EQ(asked, "sub\\dir\\file.txt");
      EXPECT_EQ(raised_with, 100);
    }
  }
}

// Five entries are queued, but the bare folder takes no slot, so four are listed with 1-based
// indexes. Encryption is bit 6 of the flags: 'E' (0x45) and 0x140 have it, while 1|4 and ' '
// (0x20) do not. Minute 60 at 23:00 on 2023-12-31 carries to 2024-01-01 00:00.
TEST_F(BridgeTest, EntryCallbackReportsTheEntrysFields) {
  fake_unzip::Call& first = QueueEntry("docs/sub/readme.txt");
  first.entry.compressed_size = 400;
  first.entry.size = 1000;
  first.entry.ratio = 60;
  first.entry.month = 2;
  first.entry.day = 29;
  first.entry.year = 2024;
  first.entry.hour = 13;
  first.entry.minute = 5;
  first.entry.method = "Defl:N";
  first.entry.crc = 0xDEADBEEF;
  first.entry.flags = 'E';  // 69: bit 6 set
  fake_unzip::Call& second = QueueEntry("plain.bin");
  second.entry.flags = 1 | 4;  // other bits of the flags byte (text, link) are not encryption
  second.entry.ratio = -3;
  second.entry.method = "Stored";
  QueueEntry("folder/");  // a bare folder: not listed
  fake_unzip::Call& fourth = QueueEntry("late.txt");
  fourth.entry.year = 2023;
  fourth.entry.month = 12;
  fourth.entry.day = 31;
  fourth.entry.hour = 23;
  fourth.entry.minute = 60;           // carries into the next year
  fourth.entry.flags = 0x40 | 0x100;  // bit 6 among others

  QueueEntry("blank.txt").entry.flags = ' ';  // 32: bit 6 clear

  cUnzip unzip(*environment_);
  unzip.ZipFile("C:\\a.zip");
  ASSERT_EQ(unzip.Directory(), 0);
  ASSERT_EQ(unzip.FileCount(), 4);

  EXPECT_EQ(unzip.Filename(1), "readme.txt");
  EXPECT_EQ(unzip.FileDirectory(1), "docs\\sub");
  EXPECT_EQ(unzip.FileSize(1), 1000);
  EXPECT_EQ(unzip.FileCompressionRatio(1), 60);
  EXPECT_EQ(unzip.FileDate(1), (UnzipDateTime{2024, 2, 29, 13, 5, 0}));
  EXPECT_EQ(unzip.FileCompressionMethod(1), "Defl:N");
  EXPECT_EQ(unzip.FileCRC(1), 0xDEADBEEFu);
  EXPECT_TRUE(unzip.FileEncrypted(1));
  EXPECT_TRUE(unzip.FileSelected(1));

  EXPECT_EQ(unzip.Filename(2), "plain.bin");
  EXPECT_EQ(unzip.FileDirectory(2), "");
  EXPECT_EQ(unzip.FileCompressionRatio(2), -3);
  EXPECT_FALSE(unzip.FileEncrypted(2));
  EXPECT_EQ(unzip.FileCompressionMethod(2), "Stored");

  EXPECT_EQ(unzip.Filename(3), "late.txt");
  EXPECT_EQ(unzip.FileDate(3), (UnzipDateTime{2024, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(unzip.FileEncrypted(3));
  // Index 4 is blank.txt, because the folder entry was skipped.
  EXPECT_FALSE(unzip.FileEncrypted(4));
}

// A 350-character path is split and kept whole, while the method text is cut to 256 characters.
// EntryLibraryName joins the folder and name back with '/', giving the library's form.
TEST_F(BridgeTest, LongEntryPathsAreListedWhole) {
  const std::string folder(200, 'f'), name(150, 'n');
  QueueEntry(folder + "/" + name).entry.method = std::string(300, 'm');
  cUnzip unzip(*environment_);
  unzip.ZipFile("C:\\a.zip");
  unzip.Directory();
  ASSERT_EQ(unzip.FileCount(), 1);
  EXPECT_EQ(unzip.Filename(1), name);
  EXPECT_EQ(unzip.FileDirectory(1), folder);
  EXPECT_EQ(cUnzip::EntryLibraryName(unzip.FileDirectory(1), unzip.Filename(1)),
            folder + "/" + name);
  EXPECT_EQ(unzip.FileCompressionMethod(1), std::string(256, 'm'));
}

// An unknown drive fails before the library is called: no request is recorded, the error carries
// the bridge's source, and ActiveUnzip is cleared.
TEST_F(BridgeTest, PathOnAnUnknownDriveIsRaisedAgainWithTheBridgeSource) {
  cUnzip unzip(*environment_);
  unzip.ZipFile("Q:\\nowhere\\a.zip");
  try {
    unzip.Directory();
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Source(), "qdLuLir.VBUnzip") << Describe(error);
    EXPECT_NE(error.Number(), 0);
  }
  EXPECT_EQ(ActiveUnzip(), nullptr);
  EXPECT_TRUE(state_->requests.empty());
}

// Year 20000 cannot be made into a date, so the entry is still listed, with a default
// UnzipDateTime.
TEST_F(BridgeTest, EntryWithAnImpossibleDateIsListedWithTheZeroDate) {
  fake_unzip::Call& call = QueueEntry("odd.txt");
  call.entry.year = 20000;
  cUnzip unzip(*environment_);
  unzip.ZipFile("C:\\a.zip");
  unzip.Directory();
  ASSERT_EQ(unzip.FileCount(), 1);
  EXPECT_EQ(unzip.FileDate(1), UnzipDateTime{});
}

// The fake rewrites the options record during the call. Reserved16 and the destination come back
// from it, while the archive path keeps the caller's drive form and both pointer fields read back
// as null.
TEST_F(BridgeTest, OptionsRecordIsCopiedBackAfterTheCall) {
  state_->rewrite_options = true;
  state_->rewrite_reserved16 = 7;
  state_->rewrite_destination = "/elsewhere";
  cUnzip unzip(*environment_);
  unzip.ZipFile("C:\\a.zip");
  unzip.Directory();
  EXPECT_EQ(unzip.Options().fields.Reserved16, 7);
  EXPECT_EQ(unzip.Options().destination_folder, "/elsewhere");
  EXPECT_EQ(unzip.Options().archive_path, "C:\\a.zip");  // left where it was: ours, drive form
  EXPECT_EQ(unzip.Options().fields.ArchivePath, nullptr);
  EXPECT_EQ(unzip.Options().fields.DestinationFolder, nullptr);
}

// Each Progress event of the outer request calls inner.Directory(), which is refused with the
// bridge's source. The outer request goes on through both messages, the library is called once,
// and ActiveUnzip still names the outer extractor.
TEST_F(BridgeTest, RequestFromAnEventHandlerIsRefusedAndTheRunningOneGoesOn) {
  QueueText(CallKind::kText, "first");
  QueueText(CallKind::kText, "second");
  cUnzip outer(*environment_);
  cUnzip inner(*environment_);
  inner.ZipFile("C:\\b.zip");
  std::vector<std::string> outer_messages;
  int inner_messages = 0;
  inner.Progress = [&](int32_t, const std::string&) { ++inner_messages; };
  int refused = 0;
  outer.Progress = [&](int32_t, const std::string& message) {
    outer_messages.push_back(message);
    try {
      inner.Directory();
    } catch (const RunError& error) {
      EXPECT_EQ(error.Source(), "qdLuLir.VBUnzip");
      ++refused;
    }
  };
  outer.ZipFile("C:\\a.zip");
  EXPECT_EQ(outer.Directory(), 0);
  EXPECT_EQ(outer_messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(inner_messages, 0);
  EXPECT_EQ(state_->requests.size(), 1u);
  EXPECT_EQ(ActiveUnzip(), &outer);
}

}  // namespace
}  // namespace qd::testing
