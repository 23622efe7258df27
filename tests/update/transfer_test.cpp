/*
 * Checks Transfer::HttpFile, which downloads into a file. When an answer is cut, it asks for the
 * rest with a Range from the bytes held and a strong If-Range validator. It starts over whole when
 * an answer cannot continue, and stops after kRichiesteMassime requests. The pure deciders it
 * relies on are checked on their own: AskAgain, JudgeEnd, JudgeSequel, IfRangeValidator and
 * FirstPauseFrom. Each transfer runs against ScriptedHttp, which records requests and can cut or
 * alter answers, inside a drive sandbox. The tests read back the stored file, log lines, message
 * boxes and the hashed, fetched and reused byte counts. The PartialDownloads tests add the data
 * files and records that earlier runs left beside the run folders, and check which are taken over
 * and which removed.
 */
#include "update/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "update/partial_download.h"
#include "update/profile_records.h"
#include "update/shared_folders.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/scripted_http.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::FakeToolkit;
using testing::MakeDirs;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::ScriptedHttp;
using testing::WriteFile;

// The one address every transfer here asks for; partial records are matched against it.
const std::string kUrl = "http://aggiornamenti.example/trvcont/VUVidedi.zip";

// A fixed byte pattern per seed; seeds 1 and 2 give bytes that differ by 7 at every index, so two
// versions never match byte for byte.
std::string Bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return bytes;
}

// A change to the second request's answer.
std::function<void(size_t, ScriptedHttp::Answer&)> OnSecond(
    std::function<void(HttpHead&, std::string&)> change) {
  // `index` counts requests from 0, so index 1 is the second request; the first answer passes
  // through untouched.
  return [change](size_t index, ScriptedHttp::Answer& answer) {
    if (index == 1) change(answer.head, answer.body);
  };
}

// Keeps every byte it is fed, in order.
class KeptCheck final : public SignatureCheck {
 public:
  // Keeps every byte fed, so a test can compare the whole hash input with the body; Finish always
  // says valid, so the verdict never fails a transfer.
  std::string fed;
  void Update(const char* data, size_t size) override { fed.append(data, size); }
  SignatureVerdict Finish(const std::string&) override { return SignatureVerdict::kValid; }
};

class TransferTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  TransferTest() {
    // The run folder must exist before HttpFile writes into it.
    MakeDirs(Native("QDtemp/run1"));
    // 3 << 20 is 3,145,728 bytes, large enough for cuts at a fraction of it.
    server_.body = Bytes(3 << 20, 1);
    // ETag first, then Last-Modified.
    server_.validators = {"\"v1\"", "Sun, 06 Nov 2026 08:49:37 GMT"};
  }
  // Builds a new Transfer for each call, so nothing carries from one fetch to the next except the
  // server, the files and the log.
  HttpResponse Fetch(SignatureCheck* check = nullptr, PartialDownloads* partials = nullptr) {
    Transfer transfer(toolkit_, files_, server_, log_, exit_,
                      {partials, std::chrono::milliseconds(1)});
    const TransferResult result =
        transfer.HttpFile(kUrl, Windows("QDtemp/run1/VUVidedi.zip"), check);
    // Copied into the fixture so tests can check how many bytes were hashed, fetched and reused.
    hashed_ = result.hashed;
    fetched_ = result.fetched;
    reused_ = result.reused;
    return result.response;
  }
  std::string Stored() { return ReadFile(Native("QDtemp/run1/VUVidedi.zip")); }
  bool Logged(const std::string& start) const {
    for (const std::string& line : log_.lines)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
  // The Range and If-Range of each request, "" for none.
  std::vector<std::string> Asked() const {
    std::vector<std::string> asked;
    for (const HttpRequest& request : server_.requests)
      asked.push_back(request.ranges.HeaderValue() +
                      (request.if_range.empty() ? "" : " If-Range " + request.if_range));
    return asked;
  }

  ScriptedHttp server_;
  FakeToolkit toolkit_;
  MemoryLog log_;
  ExitRequest exit_;
  uint64_t hashed_ = 0, fetched_ = 0, reused_ = 0;
};

TEST_F(TransferTest, ACutTransferGoesOnFromWhereItStoppedAndTheHashWithIt) {
  const uint64_t size = server_.body.size();
  // Nine tenths of 3,145,728 is 2,831,155 after integer division, so the second request asks
  // "bytes=2831155-".
  const uint64_t cut = size * 9 / 10;
  // Cuts only the first answer after `cut` bytes; later answers come whole.
  server_.cut_after[0] = cut;
  KeptCheck check;
  HttpResponse response = Fetch(&check);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.validators.etag, "\"v1\"");
  EXPECT_EQ(response.body_size, size);
  EXPECT_TRUE(Stored() == server_.body);
  // The check got the first part and then the rest, in order, with no byte fed twice.
  EXPECT_TRUE(check.fed == server_.body);
  EXPECT_EQ(hashed_, size);
  EXPECT_EQ(fetched_, size);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "- If-Range \"v1\""}));
  EXPECT_TRUE(Logged("Scarico interrotto a " + std::to_string(cut) + " byte di " +
                     std::to_string(size) + ", si riprende (richiesta 2 di 6): "));
  EXPECT_TRUE(Logged("Scarico completato: " + std::to_string(size) + " byte ricevuti in 2 richieste, 0 byte"));
  EXPECT_TRUE(toolkit_.boxes.empty());
  // No ".part" file is left once the file is stored.
  EXPECT_FALSE(NativeExists(Native("QDtemp/run1/VUVidedi.zip.part")));
}

// What follows a cut, and what the file then is: never a mix of two versions.
TEST_F(TransferTest, AnAnswerThatCannotGoOnStartsOver) {
  // `second` is 777 bytes longer and differs at every byte, so any mix of the two versions shows
  // in size or content.
  const std::string first = Bytes(3 << 20, 1), second = Bytes((3 << 20) + 777, 2);
  // Half of 3,145,728, that is 1,572,864 bytes held before the cut.
  const uint64_t cut = first.size() / 2;
  struct Case {
    std::string what;
    std::function<void(ScriptedHttp&)> arrange;
    size_t requests;
    std::string reason;  // the start-over line's
    std::string stored;
  } cases[] = {
      {"the file replaced: If-Range no longer matches, 200 with the new one",
       [&](ScriptedHttp& s) {
         // Just before the second request the server switches to `second` with ETag "v2"; If-Range
         // "v1" then fails and a 200 with the new file ends it in 2 requests.
         s.before = [&s, &second](size_t index) {
           if (index != 1) return;
           s.body = second;
           s.validators.etag = "\"v2\"";
         };
       },
       2, "il server ha inviato il file intero", second},
      {"ranges not served: 200 with the whole again",
       [](ScriptedHttp& s) { s.manner = ScriptedHttp::Manner::kIgnore; }, 2,
       "il server ha inviato il file intero",
       first},
      {"a Content-Range of other bytes: asked anew whole",
       [&](ScriptedHttp& s) {
         // Moves the start of Content-Range one byte back, to cut − 1, so the bytes do not follow
         // those held; a third, whole request follows.
         s.after = OnSecond(
             [](HttpHead& head, std::string&) { head.content_range->span->first -= 1; });
       },
       3, "Content-Range bytes " + std::to_string(cut - 1) + "-", first},
      {"a Content-Range of another total: asked anew whole",
       [&](ScriptedHttp& s) {
         // A total one byte off means another file, so the rest is not taken.
         s.after = OnSecond([](HttpHead& head, std::string&) { *head.content_range->total += 1; });
       },
       3, "Content-Range ", first},
      {"a 206 of another version (If-Range ignored): asked anew whole",
       [&](ScriptedHttp& s) {
         // A 206 whose ETag is not the one sent in If-Range is refused as another version.
         s.after = OnSecond([](HttpHead& head, std::string&) { head.validators.etag = "\"v2\""; });
       },
       3, "risposta 206 di un'altra versione del file", first},
      {"416: asked anew whole",
       [](ScriptedHttp& s) {
         // A 416 with no headers of its own and an empty body.
         s.after = OnSecond([](HttpHead& head, std::string& body) {
           head = HttpHead{};
           head.status = kHttpRangeNotSatisfiable;
           head.length = 0;
           body.clear();
         });
       },
       3, "il server non ha l'intervallo chiesto (416)", first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh server with the first body, ETag "v1" and no Last-Modified.
    server_ = ScriptedHttp{};
    server_.body = first;
    server_.validators = {"\"v1\"", ""};
    server_.cut_after[0] = cut;
    c.arrange(server_);
    log_.lines.clear();
    KeptCheck check;
    HttpResponse response = Fetch(&check);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(server_.requests.size(), c.requests);
    EXPECT_TRUE(Logged("Scarico ricominciato da capo: " + c.reason));
    EXPECT_EQ(Stored().size(), c.stored.size());
    EXPECT_TRUE(Stored() == c.stored);
    // The check was fed the first half already: the file is to be hashed anew.
    EXPECT_EQ(hashed_, 0u);
    EXPECT_TRUE(toolkit_.boxes.empty());
  }
}

TEST_F(TransferTest, WhatCannotGoOnFailsAsBefore) {
  struct Case {
    std::string what;
    HttpValidators validators;
    std::string date;
    size_t cut;
    size_t requests;
  } cases[] = {
      {"a weak ETag", {"W/\"v1\"", "Sun, 06 Nov 2026 08:49:37 GMT"}, "Sun, 06 Nov 2026 09:00:00 GMT", 1000, 1},
      {"no validator", {"", ""}, "", 1000, 1},
      {"a Last-Modified of the answer's own second", {"", "Sun, 06 Nov 2026 08:49:37 GMT"},
       "Sun, 06 Nov 2026 08:49:37 GMT", 1000, 1},
      {"nothing of the body came", {"\"v1\"", ""}, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.requests.clear();
    server_.validators = c.validators;
    server_.date = c.date;
    // Replaces the whole map, so only the first answer is cut.
    server_.cut_after = {{0, c.cut}};
    log_.lines.clear();
    toolkit_.boxes.clear();
    HttpResponse response = Fetch();
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(server_.requests.size(), c.requests);
    EXPECT_EQ(log_.lines,
              std::vector<std::string>{"Scarico non riuscito: " + ScriptedHttp::CutText(kUrl)});
    EXPECT_EQ(toolkit_.boxes.size(), 1u);
    EXPECT_FALSE(NativeExists(Native("QDtemp/run1/VUVidedi.zip")));
    EXPECT_FALSE(NativeExists(Native("QDtemp/run1/VUVidedi.zip.part")));
  }
}

TEST_F(TransferTest, AStrongLastModifiedCarriesTheSequelWithoutAnETag) {
  // Last-Modified one second before Date counts as strong, so it alone carries If-Range.
  server_.validators = {"", "Sun, 06 Nov 2026 08:49:37 GMT"};
  server_.date = "Sun, 06 Nov 2026 08:49:38 GMT";
  server_.cut_after[0] = 5000;
  EXPECT_EQ(Fetch().status, 200);
  EXPECT_TRUE(Stored() == server_.body);
  EXPECT_EQ(Asked()[1], "bytes=5000- If-Range Sun, 06 Nov 2026 08:49:37 GMT");
}

TEST_F(TransferTest, AttemptsAreBoundedAndEachGoesOnFromTheLast) {
  // Every answer cut after 100 KiB more.
  for (size_t n = 0; n < kRichiesteMassime; ++n) server_.cut_after[n] = 100 << 10;
  HttpResponse response = Fetch();
  EXPECT_EQ(response.status, 0);
  ASSERT_EQ(server_.requests.size(), static_cast<size_t>(kRichiesteMassime));
  // Request n asks from n × 102,400: each goes on from all the bytes held, not from its own start.
  for (int n = 1; n < kRichiesteMassime; ++n)
    EXPECT_EQ(*server_.requests[n].ranges.from, static_cast<uint64_t>(n) * (100 << 10));
  EXPECT_TRUE(Logged("Scarico non riuscito: "));
  // Giving up removes the ".part" file too.
  EXPECT_FALSE(NativeExists(Native("QDtemp/run1/VUVidedi.zip.part")));
}

TEST_F(TransferTest, TheExitButtonStopsThePauseBetweenAttempts) {
  server_.cut_after[0] = 1000;
  // Pressed once the first answer is cut: the pause ends at once.
  server_.before = [](size_t index) {
    if (index == 1) ADD_FAILURE() << "asked again after the exit button";
  };
  // The button is pressed during the first DoEvents after a request is made, that is, in the pause
  // after the cut.
  toolkit_.on_do_events = [&] {
    if (!server_.requests.empty()) exit_.Press();
  };
  EXPECT_EQ(Fetch().status, 0);
  EXPECT_EQ(server_.requests.size(), 1u);
  EXPECT_TRUE(toolkit_.boxes.empty());
  // Ending by the exit button is not a failure: no message box and no failure line.
  EXPECT_FALSE(Logged("Scarico non riuscito"));
}

TEST(AskAgainTest, ACutGoesOnFromWhatIsHeldAndNothingGoesBeyondTheLastRequest) {
  using End = RequestEnd;
  using Next = NextRequest;
  // A cut goes on only while bytes are held and fewer than `last` requests were made; a
  // cannot-go-on answer asks anew whole unless at `last`; any other failure gives up.
  const int last = kRichiesteMassime;
  struct Row {
    const char* what;
    End ended;
    bool goes_on;
    int made;
    Next next;
  } rows[] = {
      {"answered", End::kAnswered, false, 1, Next::kNone},
      {"answered after cuts", End::kAnswered, true, last, Next::kNone},
      {"cut, held bytes to go on from", End::kCut, true, 1, Next::kRest},
      {"cut at the last request but one", End::kCut, true, last - 1, Next::kRest},
      {"cut at the last request", End::kCut, true, last, Next::kGiveUp},
      {"cut with nothing to go on from", End::kCut, false, 1, Next::kGiveUp},
      {"an answer that cannot go on", End::kAskAnew, false, 1, Next::kWhole},
      {"an answer that cannot go on, at the last request but one", End::kAskAnew, false, last - 1,
       Next::kWhole},
      {"an answer that cannot go on, at the last request", End::kAskAnew, false, last,
       Next::kGiveUp},
      {"any other failure", End::kFailed, true, 1, Next::kGiveUp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(AskAgain(row.ended, row.goes_on, row.made), row.next);
  }
}

// A failure text wins over any status. A 2xx counts as stored only with no announced length or all
// of it received: 900 of 1000 fails as "ricevuti 900 byte di 1000". A 304 means not modified only
// for a conditional first request. A 200 with no bytes, or a 204, is empty.
TEST(JudgeEndTest, OnlyAWhole2xxIsStoredAndEachOtherEndSaysWhy) {
  using Kind = TransferEnd::Kind;
  struct Row {
    const char* what;
    RequestsMade made;
    Kind kind;
    std::string why;
  } rows[] = {
      {"stored", {std::nullopt, 200, 1, false, 1000, 1000}, Kind::kStored, ""},
      {"stored, no length announced", {std::nullopt, 200, 1, false, 900, std::nullopt},
       Kind::kStored, ""},
      {"stored from a 206 that went on", {std::nullopt, 206, 3, false, 1000, 1000}, Kind::kStored,
       ""},
      {"a failure, whatever came", {"connessione chiusa", 200, 2, false, 1000, 1000},
       Kind::kFailed, "connessione chiusa"},
      {"short of the length", {std::nullopt, 200, 1, false, 900, 1000}, Kind::kFailed,
       "ricevuti 900 byte di 1000"},
      {"304 to the conditional request", {std::nullopt, 304, 1, true, 0, std::nullopt},
       Kind::kNotModified, ""},
      {"304 to a later request", {std::nullopt, 304, 2, true, 0, std::nullopt},
       Kind::kErrorStatus, "il server ha risposto con lo stato 304"},
      {"304 to an unconditional request", {std::nullopt, 304, 1, false, 0, std::nullopt},
       Kind::kErrorStatus, "il server ha risposto con lo stato 304"},
      {"404", {std::nullopt, 404, 1, true, 0, 120}, Kind::kErrorStatus,
       "il server ha risposto con lo stato 404"},
      {"an empty 200", {std::nullopt, 200, 1, false, 0, 0}, Kind::kEmpty,
       "il server ha risposto senza contenuto"},
      {"a 204", {std::nullopt, 204, 1, false, 0, std::nullopt}, Kind::kEmpty,
       "il server ha risposto senza contenuto"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TransferEnd end = JudgeEnd(row.made);
    EXPECT_EQ(end.kind, row.kind);
    EXPECT_EQ(end.why, row.why);
  }
}

TEST(FirstPauseTest, TheVariableOnlyShortensThePause) {
  // Only all-digit text is read, and the result is capped at 500 ms: "5000" gives 500, while
  // "20ms", " 20", "-1" and a number too large give the 500 ms default.
  const std::pair<const char*, int> rows[] = {
      {"", 500}, {"20", 20}, {"0", 0}, {"499", 499}, {"500", 500}, {"5000", 500},
      {"-1", 500}, {"20ms", 500}, {" 20", 500}, {"9999999999", 500}};
  for (const auto& [text, ms] : rows)
    EXPECT_EQ(FirstPauseFrom(text), std::chrono::milliseconds(ms)) << '"' << text << '"';
}

TEST(SequelTest, OnlyExactlyTheRestOfTheSameVersionGoesOn) {
  using Kind = SequelVerdict::Kind;
  // Builds a head with the given status and Content-Range; the ETag is "\"a\"" unless another is
  // given.
  auto head = [](int status, std::optional<HttpContentRange> range, std::string etag = "\"a\"") {
    HttpHead h;
    h.status = status;
    h.content_range = range;
    h.validators.etag = etag;
    return h;
  };
  struct Case {
    std::string what;
    HttpHead head;
    Kind kind;
  } cases[] = {
      {"the rest", head(206, HttpContentRange{ByteSpan{100, 999}, 1000}), Kind::kGoesOn},
      {"the rest, no validator repeated", head(206, HttpContentRange{ByteSpan{100, 999}, 1000}, ""),
       Kind::kGoesOn},
      {"200", head(200, std::nullopt), Kind::kWhole},
      {"416", head(416, HttpContentRange{std::nullopt, 1000}), Kind::kAskAnew},
      {"from elsewhere", head(206, HttpContentRange{ByteSpan{0, 999}, 1000}), Kind::kAskAnew},
      {"short of the end", head(206, HttpContentRange{ByteSpan{100, 998}, 1000}), Kind::kAskAnew},
      {"another total", head(206, HttpContentRange{ByteSpan{100, 1099}, 1100}), Kind::kAskAnew},
      {"total unknown", head(206, HttpContentRange{ByteSpan{100, 999}, std::nullopt}), Kind::kAskAnew},
      {"no Content-Range (several parts)", head(206, std::nullopt), Kind::kAskAnew},
      {"another version", head(206, HttpContentRange{ByteSpan{100, 999}, 1000}, "\"b\""), Kind::kAskAnew},
      {"404", head(404, std::nullopt), Kind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes on only when the answer is a 206 covering exactly 100–999 of a total of 1000, and its
    // ETag is "\"a\"" or absent. A 200 is the whole file, a 206 of anything else is asked anew,
    // and other statuses are kOther.
    EXPECT_EQ(JudgeSequel(c.head, 100, 1000, "\"a\"").kind, c.kind);
  }
  // A length announced other than the rest's.
  HttpHead longer = head(206, HttpContentRange{ByteSpan{100, 999}, 1000});
  // The rest is 999 − 100 + 1 = 900 bytes, so an announced length of 901 does not match it.
  longer.length = 901;
  EXPECT_EQ(JudgeSequel(longer, 100, 1000, "\"a\"").kind, Kind::kAskAnew);
}

TEST(IfRangeValidatorTest, OnlyAStrongValidatorIsSent) {
  // A strong ETag is sent as it is. A weak one gives nothing, with no fall-back to the date.
  // Last-Modified is sent only when it and Date are in the same fixed date form with a real month,
  // and Last-Modified is at least a second before Date.
  auto head = [](std::string etag, std::string modified, std::string date) {
    HttpHead h;
    h.validators = {etag, modified};
    h.date = date;
    return h;
  };
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string what;
    HttpHead head;
    std::string sent;
  } cases[] = {
      {"a strong ETag", head("\"x1\"", modified, ""), "\"x1\""},
      {"a weak ETag, and no date in its place", head("W/\"x1\"", modified, "Mon, 07 Nov 1994 08:49:37 GMT"), ""},
      {"a date a second before the answer", head("", modified, "Sun, 06 Nov 1994 08:49:38 GMT"), modified},
      {"a date a year before the answer", head("", modified, "Mon, 06 Nov 1995 00:00:00 GMT"), modified},
      {"a date of the answer's own second", head("", modified, modified), ""},
      {"a date after the answer", head("", modified, "Sun, 06 Nov 1994 08:49:36 GMT"), ""},
      {"no Date", head("", modified, ""), ""},
      {"a date of another form", head("", "Sunday, 06-Nov-94 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT"), ""},
      {"a month that is none", head("", "Sun, 06 Noe 1994 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT"), ""},
      {"nothing", head("", "", ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IfRangeValidator(c.head), c.sent);
  }
}

class PartialDownloadsTest : public TransferTest {
 protected:
  // What a run named `run` left beside the run folders: `bytes` of the
  // resource, and its record (none when `record` is empty).
  void LeftBy(const std::string& run, const std::string& bytes, const std::string& record) {
    // Data and record lie in QDtemp, named after the run plus a suffix, beside the run folders
    // rather than inside them.
    WriteFile(Native("QDtemp/" + run + kSuffissoDatiParziali), bytes);
    if (!record.empty()) WriteFile(Native("QDtemp/" + run + kSuffissoRecordParziale), record);
  }
  // What a run still alive (its folder `run` locked, as long as the result
  // lives) left beside the run folders, as LeftBy.
  std::unique_ptr<FileLock> LeftByLiveRun(const std::string& run, const std::string& bytes,
                                          const std::string& record) {
    MakeDirs(Native("QDtemp/" + run));
    // Holding the lock file inside the run folder marks the run as live for as long as the
    // returned lock exists.
    std::unique_ptr<FileLock> live = files_.Lock(Windows("QDtemp/" + run) + "\\" + kFileBloccoEsecuzione, 0);
    LeftBy(run, bytes, record);
    return live;
  }
  std::string RecordOf(const std::string& url, const std::string& etag) {
    // A record whose ETag also fills the validators, with the server body's full size as the
    // total.
    return FormatPartial(PartialRecord{url, etag, {etag, ""}, server_.body.size()});
  }
  std::vector<std::string> LeftInBase() {
    std::vector<std::string> names;
    // Lists QDtemp and sorts the names, so the comparison does not depend on listing order.
    auto listing = files_.List(Windows("QDtemp") + "\\*.*", 0);
    DirEntry entry;
    while (listing->Next(entry)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PartialDownloadsTest, AKilledRunsTransferIsTakenOverWhenTheServerStillHasItsVersion) {
  // 1,572,864 bytes left by the killed run.
  const uint64_t had = server_.body.size() / 2;
  LeftBy("20261271050", server_.body.substr(0, had), RecordOf(kUrl, "\"v1\""));
  PartialDownloads partials(files_, log_, Windows("QDtemp/run1"));
  KeptCheck check;
  HttpResponse response = Fetch(&check, &partials);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(Stored() == server_.body);
  EXPECT_TRUE(check.fed == server_.body);
  EXPECT_EQ(hashed_, server_.body.size());
  EXPECT_EQ(reused_, had);
  EXPECT_EQ(fetched_, server_.body.size() - had);
  // A single request, from the bytes taken over; no whole first request is made.
  EXPECT_EQ(Asked(), std::vector<std::string>{"bytes=" + std::to_string(had) + "- If-Range \"v1\""});
  EXPECT_TRUE(Logged("Scarico parziale ripreso da un'esecuzione precedente: " + std::to_string(had) +
                     " byte di " + std::to_string(server_.body.size())));
  // Nothing of either run stays beside the run folders.
  EXPECT_TRUE(LeftInBase().empty());
}

TEST_F(PartialDownloadsTest, AKilledRunsTransferOfAnotherVersionStartsOver) {
  const uint64_t had = server_.body.size() / 2;
  // Old bytes under a "v0" record: If-Range "v0" fails, so the server sends the whole of "v1" and
  // every byte is fetched.
  LeftBy("20261271050", std::string(had, 'X'), RecordOf(kUrl, "\"v0\""));
  PartialDownloads partials(files_, log_, Windows("QDtemp/run1"));
  KeptCheck check;
  EXPECT_EQ(Fetch(&check, &partials).status, 200);
  EXPECT_TRUE(Stored() == server_.body);
  EXPECT_EQ(fetched_, server_.body.size());
  // The check was fed the old bytes: the file is hashed anew.
  EXPECT_EQ(hashed_, 0u);
  EXPECT_TRUE(Logged("Scarico ricominciato da capo: il server ha inviato il file intero"));
}

TEST_F(PartialDownloadsTest, OnlyWhatEndedRunsLeftIsTakenOrRemoved) {
  // The first 1000 bytes of the body.
  const std::string half = server_.body.substr(0, 1000);
  // A live run (its folder locked), an ended one for another address, one
  // without a record, one with a record that does not hold, one with every byte.
  std::unique_ptr<FileLock> live = LeftByLiveRun("20261271051", half, RecordOf(kUrl, "\"v1\""));
  ASSERT_TRUE(live);
  LeftBy("20261271052", half, RecordOf("http://altro.example/VUVidedi.zip", "\"v1\""));
  LeftBy("20261271053", half, "");
  // Dropping the first three characters breaks the record, so it does not hold.
  LeftBy("20261271054", half, RecordOf(kUrl, "\"v1\"").substr(3));
  // A data file as long as the whole resource leaves nothing to continue, so it is not taken.
  LeftBy("20261271055", server_.body, RecordOf(kUrl, "\"v1\""));
  PartialDownloads partials(files_, log_, Windows("QDtemp/run1"));
  // Nothing is taken over; the four ended runs' files go with one "scartato" line each, and only
  // the live run's pair stays.
  EXPECT_FALSE(partials.Adopt(kUrl));
  EXPECT_EQ(LeftInBase(), (std::vector<std::string>{std::string("20261271051") + kSuffissoDatiParziali,
                                                   std::string("20261271051") + kSuffissoRecordParziale}));
  std::vector<std::string> dropped;
  for (const std::string& line : log_.lines)
    if (line.rfind("Scarico parziale scartato: ", 0) == 0) dropped.push_back(line);
  EXPECT_EQ(dropped.size(), 4u);
}

// A run whose package came another way than its own transfer (by ranges,
// from the office folder) takes nothing over: what ended runs left goes, a
// usable transfer too, and what a killed run of the same second left under
// this run's name; a live run's stays.
TEST_F(PartialDownloadsTest, WhatEndedRunsLeftGoesWhenNothingIsTakenOver) {
  const std::string half = server_.body.substr(0, 1000);
  std::unique_ptr<FileLock> live = LeftByLiveRun("20261271051", half, RecordOf(kUrl, "\"v1\""));
  ASSERT_TRUE(live);
  LeftBy("20261271052", half, RecordOf(kUrl, "\"v1\""));
  LeftBy("20261271053", half, "");
  const std::string own = "20261271059";
  MakeDirs(Native("QDtemp/" + own));
  LeftBy(own, half, RecordOf(kUrl, "\"v1\""));
  PartialDownloads partials(files_, log_, Windows("QDtemp/" + own));
  // With nothing to take over, RemoveLeftovers removes what ended runs left, this run's own name
  // included, and keeps only the live run's files.
  partials.RemoveLeftovers();
  EXPECT_EQ(LeftInBase(), (std::vector<std::string>{
                              std::string("20261271051") + kSuffissoDatiParziali,
                              std::string("20261271051") + kSuffissoRecordParziale}));
  EXPECT_FALSE(Logged("Scarico parziale ripreso da un'esecuzione precedente: "));
}

// A run started in the second of a killed one gets its folder's name once
// the killed run's folder is gone: what that run left is taken over as it is.
TEST_F(PartialDownloadsTest, WhatAnEndedRunOfTheSameNameLeftIsTakenOver) {
  const std::string run = "20261271059";
  MakeDirs(Native("QDtemp/" + run));
  const std::string had = server_.body.substr(0, 4096);
  LeftBy(run, had, RecordOf(kUrl, "\"v1\""));
  PartialDownloads partials(files_, log_, Windows("QDtemp/" + run));
  // The left data keeps its path, as DataPath shows; it is not copied or renamed, and its record
  // stays.
  std::optional<AdoptedPartial> adopted = partials.Adopt(kUrl);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->bytes, had.size());
  EXPECT_EQ(partials.DataPath(), Windows("QDtemp/" + run + kSuffissoDatiParziali));
  EXPECT_TRUE(ReadFile(Native("QDtemp/" + run + kSuffissoDatiParziali)) == had);
  EXPECT_TRUE(NativeExists(Native("QDtemp/" + run + kSuffissoRecordParziale)));
}

}  // namespace
}  // namespace qd
