#include "update/range_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/scripted_http.h"
#include "support_lib/stored_zip.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::FakeToolkit;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::ScriptedHttp;
using testing::StoredZip;
using testing::WriteFile;
using testing::ZipStamp;

using Entries = std::vector<std::pair<std::string, std::string>>;

// The packages of these tests: four entries, some changed in the later ones.
Entries Old() {
  return {{"A.exe", std::string(20000, 'a')},
          {"B.dat", std::string(30000, 'b')},
          {"C.dat", std::string(20000, 'c')},
          {"D.txt", std::string(15000, 'd')}};
}
// B changed and grown: every later entry moves.
Entries OneChanged() {
  Entries entries = Old();
  entries[1].second = std::string(35000, 'B');
  return entries;
}
// A and C changed, far apart.
Entries TwoChanged() {
  Entries entries = Old();
  entries[0].second = std::string(20000, 'A');
  entries[2].second = std::string(21000, 'C');
  return entries;
}
// All but the last one changed.
Entries MostChanged() {
  Entries entries = TwoChanged();
  entries[1].second = std::string(30000, 'B');
  return entries;
}

PackageDirectory DirectoryOf(const std::string& zip) {
  DirectoryReading reading = ReadPackageDirectory(zip, zip.size());
  EXPECT_TRUE(reading.directory) << reading.problem;
  return reading.directory.value_or(PackageDirectory{});
}

// The local headers of a package whose entries' headers say what the
// directory says and nothing more.
KeptHeaders Plain(const PackageDirectory& directory) {
  KeptHeaders headers;
  for (const PackageEntry& entry : directory.entries)
    headers.push_back(KeptHeader{zip::local_header::kSize + entry.name.size(), true});
  return headers;
}

// Stamps of a package made again: every entry a day later, the local
// headers with an extra field (`extra` bytes long), or data descriptors.
ZipStamp Later(size_t extra = 0, bool descriptor = false) {
  ZipStamp stamp;
  stamp.dos_date += 1;
  stamp.local_extra = std::string(extra, 'x');
  stamp.descriptor = descriptor;
  return stamp;
}
ZipStamp WithExtra(std::string extra) {
  ZipStamp stamp;
  stamp.local_extra = std::move(extra);
  return stamp;
}

// A directory of entries named by letters at the offsets given, the
// directory at `start`. Each entry's data is `data` bytes long, or fills its
// room after a local header with its name and no extra field (one byte where
// there is no such room).
PackageDirectory Laid(std::vector<std::pair<std::string, uint64_t>> entries, uint64_t start,
                      uint64_t total, uint32_t data = 0) {
  PackageDirectory directory;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, offset] = entries[i];
    const uint64_t next = i + 1 < entries.size() ? entries[i + 1].second : start;
    const uint64_t header = zip::local_header::kSize + name.size();
    PackageEntry entry;
    entry.name = name;
    entry.stored.crc = static_cast<uint32_t>(name.size() * 7 + name[0]);
    entry.stored.compressed_size = entry.stored.size =
        data ? data : next > offset + header ? static_cast<uint32_t>(next - offset - header) : 1;
    entry.offset = offset;
    directory.entries.push_back(entry);
  }
  directory.start = start;
  directory.total = total;
  return directory;
}

TEST(PlanSpans, FetchesOnlyWhatChangedAndMovesTheRest) {
  const std::string old_zip = StoredZip(Old());
  const std::string new_zip = StoredZip(OneChanged());
  const PackageDirectory fresh = DirectoryOf(new_zip);
  std::string why;
  const uint64_t tail_start = fresh.start;  // the directory at hand, nothing more
  const std::optional<SpanPlan> plan = PlanSpans(DirectoryOf(old_zip), Plain(DirectoryOf(old_zip)),
                                                 fresh, tail_start, SpanLimits{}, why);
  ASSERT_TRUE(plan) << why;
  EXPECT_EQ(plan->changed_entries, 1u);
  // B's span, from its local header to C's.
  ASSERT_EQ(plan->fetched.size(), 1u);
  EXPECT_EQ(plan->fetched[0], (ByteSpan{fresh.entries[1].offset, fresh.entries[2].offset - 1}));
  // A in place; C and D taken from where they were, to where they are now.
  const PackageDirectory kept = DirectoryOf(old_zip);
  EXPECT_EQ(plan->reused,
            (std::vector<ReusedSpan>{
                {0, {0, fresh.entries[1].offset - 1}, std::nullopt},
                {kept.entries[2].offset, {fresh.entries[2].offset, fresh.start - 1}, std::nullopt}}));
  EXPECT_EQ(plan->FetchedBytes() + plan->ReusedBytes() + (new_zip.size() - tail_start),
            new_zip.size());
}

TEST(PlanSpans, Table) {
  // Entries one byte of data long with a one-letter name: 36 bytes at least.
  const PackageDirectory kept = Laid({{"a", 0}, {"b", 100}, {"c", 200}, {"d", 300}}, 400, 1000);
  struct Case {
    const char* name;
    PackageDirectory kept;
    PackageDirectory fresh;
    uint64_t in_hand_from;
    SpanLimits limits;
    std::vector<ByteSpan> fetched;  // empty with `why`: no plan
    const char* why;
  };
  SpanLimits no_merge;
  no_merge.merge_gap = 0;
  SpanLimits two_spans = no_merge;
  two_spans.max_spans = 2;
  auto changed = [](PackageDirectory directory, size_t index) {
    directory.entries[index].stored.crc ^= 1;
    return directory;
  };
  const std::vector<Case> cases = {
      {"nothing changed", kept, kept, 400, no_merge, {}, nullptr},
      {"one changed", kept, changed(kept, 1), 400, no_merge, {{100, 199}}, nullptr},
      {"the bytes at hand are not asked for", kept, changed(kept, 3), 350, no_merge, {{300, 349}},
       nullptr},
      {"a changed entry wholly at hand", kept, changed(kept, 3), 300, no_merge, {}, nullptr},
      {"two close changes merged", kept, changed(changed(kept, 0), 2), 400, SpanLimits{},
       {{0, 299}}, nullptr},
      {"two changes apart", kept, changed(changed(kept, 0), 2), 400, no_merge,
       {{0, 99}, {200, 299}}, nullptr},
      // Its data kept; what a header between 31 and 81 bytes long leaves
      // on either side of it fetched.
      {"same entry, room of another size", kept,
       Laid({{"a", 0}, {"b", 100}, {"c", 250}, {"d", 350}}, 450, 550, 69), 450, no_merge,
       {{100, 180}, {200, 249}}, nullptr},
      {"renamed", kept, Laid({{"a", 0}, {"x", 100}, {"c", 200}, {"d", 300}}, 400, 500), 400,
       no_merge, {{100, 199}}, nullptr},
      {"something before the first entry", kept,
       Laid({{"a", 10}, {"b", 110}, {"c", 210}, {"d", 310}}, 410, 510), 410, no_merge, {{0, 9}},
       nullptr},
      {"more spans than allowed: the closest merged",
       Laid({{"a", 0}, {"b", 100}, {"c", 150}, {"d", 300}}, 400, 10000),
       Laid({{"a", 0}, {"x", 100}, {"b", 140}, {"y", 190}, {"c", 230}, {"z", 380}, {"d", 420}},
            520, 10000),
       520, two_spans, {{100, 229}, {380, 419}}, nullptr},
      {"a name kept twice is not reused",
       Laid({{"a", 0}, {"b", 100}, {"b", 200}, {"d", 300}}, 400, 500),
       Laid({{"a", 0}, {"b", 100}, {"d", 200}}, 300, 1000), 300, no_merge, {{100, 199}}, nullptr},
      {"over half the package", kept,
       changed(changed(changed(Laid({{"a", 0}, {"b", 100}, {"c", 200}, {"d", 300}}, 400, 500), 0),
                       1),
               2),
       400, no_merge, {}, "metà del pacchetto (300 di 500"},
      {"offsets out of order", kept, Laid({{"a", 0}, {"c", 200}, {"b", 100}, {"d", 300}}, 400, 500),
       400, no_merge, {}, "fuori ordine"},
      {"offsets shared", kept, Laid({{"a", 0}, {"b", 100}, {"c", 100}, {"d", 300}}, 400, 500), 400,
       no_merge, {}, "fuori ordine"},
      {"an entry with less room than it needs", kept,
       Laid({{"a", 0}, {"b", 100}, {"c", 120}, {"d", 300}}, 400, 500), 400, no_merge, {},
       "si sovrappone"},
      {"the kept package's offsets out of order",
       Laid({{"a", 0}, {"b", 200}, {"c", 100}, {"d", 300}}, 400, 500), kept, 400, no_merge, {},
       "pacchetto conservato"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<SpanPlan> plan =
        PlanSpans(c.kept, Plain(c.kept), c.fresh, c.in_hand_from, c.limits, why);
    if (c.why) {
      EXPECT_FALSE(plan);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(plan) << why;
    EXPECT_EQ(plan->fetched, c.fetched);
    // Every byte before the bytes at hand comes from exactly one place.
    std::vector<int> sources(c.in_hand_from, 0);
    for (const ByteSpan& span : plan->fetched)
      for (uint64_t at = span.first; at <= span.last; ++at) ++sources[at];
    for (const ReusedSpan& span : plan->reused)
      for (uint64_t at = span.to.first; at <= span.to.last; ++at) ++sources[at];
    EXPECT_EQ(std::count(sources.begin(), sources.end(), 1),
              static_cast<std::ptrdiff_t>(c.in_hand_from));
  }
}

TEST(PlanSpans, AnEntryMadeAgainKeepsItsDataAndFetchesWhatSurroundsIt) {
  // Every entry stamped anew with a 9-byte local extra field and nothing
  // else changed: each entry's header (35 bytes and 9 of extra field at
  // most) and the bytes after its data that a shorter header would leave
  // (9) are fetched, the rest reused.
  const std::string old_zip = StoredZip(Old());
  const PackageDirectory kept = DirectoryOf(old_zip);
  const PackageDirectory fresh = DirectoryOf(StoredZip(Old(), Later(9)));
  SpanLimits no_merge;
  no_merge.merge_gap = 0;
  std::string why;
  std::optional<SpanPlan> plan = PlanSpans(kept, Plain(kept), fresh, fresh.start, no_merge, why);
  ASSERT_TRUE(plan) << why;
  EXPECT_EQ(plan->changed_entries, 0u);
  std::vector<ByteSpan> fetched = {{0, 43}};
  for (size_t i = 1; i < 4; ++i)
    fetched.push_back(ByteSpan{fresh.entries[i].offset - 9, fresh.entries[i].offset + 43});
  fetched.push_back(ByteSpan{fresh.start - 9, fresh.start - 1});
  EXPECT_EQ(plan->fetched, fetched);
  ASSERT_EQ(plan->reused.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const ReusedSpan& span = plan->reused[i];
    EXPECT_EQ(span.from, kept.entries[i].offset + 35);
    EXPECT_EQ(span.to.first, fresh.entries[i].offset + 44);
    EXPECT_EQ(span.to.Size(), kept.entries[i].stored.size - 9);
    EXPECT_EQ(span.after, (HeaderAhead{fresh.entries[i].offset, 35, 44}));
  }
  // A kept local header that is not plain (or not there) is never reused,
  // even where the directory says the same of the entry: its header is
  // fetched, or the whole entry.
  KeptHeaders headers = Plain(kept);
  headers[1]->plain = false;
  headers[2].reset();
  plan = PlanSpans(kept, headers, kept, kept.start, no_merge, why);
  ASSERT_TRUE(plan) << why;
  EXPECT_EQ(plan->fetched, (std::vector<ByteSpan>{
                               {kept.entries[1].offset, kept.entries[1].offset + 34},
                               {kept.entries[2].offset, kept.entries[3].offset - 1}}));
  EXPECT_EQ(plan->changed_entries, 1u);
}

TEST(JudgeTailTest, OnlyAStrongEndOfThePackageLeadsToItsDirectory) {
  using Kind = TailVerdict::Kind;
  auto head = [](int status, const char* range, HttpValidators validators = {"\"1\"", ""},
                 std::string date = "") {
    HttpHead h;
    h.status = status;
    if (range) h.content_range = ParseContentRange(range);
    h.validators = validators;
    h.date = date;
    return h;
  };
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Row {
    const char* what;
    HttpHead head;
    uint64_t gathered;
    bool conditional;
    Kind kind;
    bool changed;
    std::string reason_or_validator;  // kFallback: part of the reason
  } rows[] = {
      {"the end", head(206, "bytes 900-999/1000"), 100, true, Kind::kDirectory, true, "\"1\""},
      {"the whole package as the end", head(206, "bytes 0-999/1000"), 1000, false,
       Kind::kDirectory, true, "\"1\""},
      {"the end by a strong date", head(206, "bytes 900-999/1000", {"", modified},
                                        "Sun, 06 Nov 1994 08:49:38 GMT"),
       100, true, Kind::kDirectory, true, modified},
      {"unchanged", head(304, nullptr), 0, true, Kind::kNotModified, false, ""},
      {"304 to no condition", head(304, nullptr), 0, false, Kind::kFallback, false,
       "il server ha risposto con lo stato 304 a una richiesta per intervalli"},
      {"the whole", head(200, nullptr), 0, true, Kind::kWhole, false, ""},
      {"416", head(416, "bytes */1000"), 0, true, Kind::kFallback, true, "stato 416"},
      {"404", head(404, nullptr), 0, true, Kind::kFallback, false, "stato 404"},
      {"short of the end", head(206, "bytes 900-998/1000"), 99, true, Kind::kFallback, true,
       "non arriva alla sua fine"},
      {"total unknown", head(206, "bytes 900-999/*"), 100, true, Kind::kFallback, true,
       "non arriva alla sua fine"},
      {"a body other than the span", head(206, "bytes 900-999/1000"), 99, true, Kind::kFallback,
       true, "non arriva alla sua fine"},
      {"a weak ETag", head(206, "bytes 900-999/1000", {"W/\"1\"", ""}), 100, true,
       Kind::kFallback, true, "If-Range"},
      {"a date of the answer's own second",
       head(206, "bytes 900-999/1000", {"", modified}, modified), 100, true, Kind::kFallback, true,
       "If-Range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TailVerdict verdict = JudgeTail(row.head, row.gathered, row.conditional);
    EXPECT_EQ(verdict.kind, row.kind);
    EXPECT_EQ(verdict.changed, row.changed);
    if (row.kind == Kind::kFallback) {
      EXPECT_NE(verdict.reason.find(row.reason_or_validator), std::string::npos) << verdict.reason;
    } else if (row.kind == Kind::kDirectory) {
      EXPECT_EQ(verdict.validator, row.reason_or_validator);
      EXPECT_EQ(verdict.total, 1000u);
    }
  }
}

class RangeUpdateTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  RangeUpdateTest() : DriveSandbox("C=") {
    limits_.tail_bytes = 1024;
    limits_.merge_gap = 0;
    limits_.several_from = 2;
  }
  RangeOutcome Bring(const std::string& kept, const std::string& served) {
    WriteFile(Native("kept.zip"), kept);
    http_.body = served;
    RangeUpdate update(toolkit_, files_, http_, log_, exit_, limits_);
    return update.Bring("http://server/VUVidedi.zip", {"\"0\"", ""}, Windows("kept.zip"),
                        Windows("VUVidedi.zip"));
  }
  std::string Package() { return ReadFile(Native("VUVidedi.zip")); }

  FakeToolkit toolkit_;
  MemoryLog log_;
  ExitRequest exit_;
  ScriptedHttp http_;
  SpanLimits limits_;
};

TEST_F(RangeUpdateTest, RebuildsTheServersPackageByteForByte) {
  using Manner = ScriptedHttp::Manner;
  struct Case {
    const char* name;
    ZipStamp kept;  // how the kept package (Old()) was stamped
    Entries served;
    ZipStamp stamp;
    Manner manner;
    uint64_t tail_bytes;
    size_t several_from;
    size_t requests;
    uint64_t changed;  // bytes of the entries whose content changed
  };
  const ZipStamp as_kept;
  const std::vector<Case> cases = {
      {"one entry changed", as_kept, OneChanged(), as_kept, Manner::kMultipart, 1024, 2, 2, 35000},
      {"two entries in one request", as_kept, TwoChanged(), as_kept, Manner::kMultipart, 1024, 2,
       2, 41000},
      // The request for both is answered whole, refused, then one a request.
      {"two entries one a request", as_kept, TwoChanged(), as_kept, Manner::kSingle, 1024, 2, 4,
       41000},
      // Too few spans to risk a request for several: nothing is refused.
      {"a few spans one a request", as_kept, TwoChanged(), as_kept, Manner::kSingle, 1024, 8, 3,
       41000},
      {"a directory longer than the end asked for", as_kept, OneChanged(), as_kept,
       Manner::kMultipart, 100, 2, 3, 35000},
      {"nothing to fetch but the end", as_kept, Old(), as_kept, Manner::kMultipart, 1024, 2, 1, 0},
      // Made again: the unchanged entries' data from the kept package, their
      // headers (and what follows their data) from the server.
      {"every entry stamped anew", as_kept, OneChanged(), Later(), Manner::kMultipart, 1024, 2, 2,
       35000},
      {"every entry stamped anew, one span a request", as_kept, OneChanged(), Later(),
       Manner::kSingle, 1024, 8, 4, 35000},
      {"local extra fields of another length", WithExtra("ab"), OneChanged(), Later(8),
       Manner::kMultipart, 1024, 2, 2, 35000},
      {"data descriptors, stamped anew", Later(0, true), OneChanged(), Later(0, true),
       Manner::kMultipart, 1024, 2, 2, 35000},
      // The directory the same to the byte, the kept local headers not the
      // server's: never taken from the kept package.
      {"local extra fields that differ", WithExtra("kept"), Old(), WithExtra("serv"),
       Manner::kMultipart, 1024, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.requests.clear();
    http_.manner = c.manner;
    limits_.tail_bytes = c.tail_bytes;
    limits_.several_from = c.several_from;
    const std::string served = StoredZip(c.served, c.stamp);
    const RangeOutcome outcome = Bring(StoredZip(Old(), c.kept), served);
    ASSERT_EQ(outcome.kind, RangeOutcome::Kind::kRebuilt) << outcome.reason;
    EXPECT_TRUE(Package() == served);
    EXPECT_EQ(outcome.requests, c.requests);
    EXPECT_EQ(http_.requests.size(), c.requests);
    EXPECT_EQ(outcome.reused + outcome.fetched >= served.size(), true);
    // The changed entries, the end, and a few hundred bytes of headers
    // and parts' delimiters.
    EXPECT_LE(outcome.fetched, c.changed + c.tail_bytes + 512);
    EXPECT_EQ(outcome.changed_entries, c.changed ? (c.changed > 35000 ? 2u : 1u) : 0u);
    EXPECT_FALSE(NativeExists(Native("VUVidedi.zip.part")));
    // The end on the remembered conditions; every later request If-Range.
    EXPECT_EQ(http_.requests[0].ranges.suffix, c.tail_bytes);
    EXPECT_EQ(http_.requests[0].if_changed.etag, "\"0\"");
    for (size_t i = 1; i < http_.requests.size(); ++i) {
      EXPECT_EQ(http_.requests[i].if_range, "\"1\"");
      EXPECT_TRUE(http_.requests[i].if_changed.Empty());
    }
  }
}

TEST_F(RangeUpdateTest, AnythingUnexpectedGivesWayToOneWholeDownload) {
  using Kind = RangeOutcome::Kind;
  using Answer = ScriptedHttp::Answer;
  const std::string newer = StoredZip(TwoChanged());
  struct Case {
    const char* name;
    std::string kept;
    std::string served;
    ScriptedHttp::Manner manner;
    std::function<void(size_t, Answer&)> after;
    std::function<void(ScriptedHttp&, size_t)> before;
    Kind kind;
    const char* reason;
    bool changed;  // kFallback: the server said the package changed
  };
  const std::string old_zip = StoredZip(Old());
  const std::string one = StoredZip(OneChanged());
  auto on_second = [](std::function<void(Answer&)> change) {
    return [change](size_t index, Answer& answer) {
      if (index == 1) change(answer);
    };
  };
  const std::vector<Case> cases = {
      {"ranges ignored: the whole package is the download", old_zip, one,
       ScriptedHttp::Manner::kIgnore, nullptr, nullptr, Kind::kWhole, "(200)", false},
      {"304 to the end's request", old_zip, one, ScriptedHttp::Manner::kMultipart,
       [](size_t, Answer& a) { a = Answer{}; a.head.status = kHttpNotModified; }, nullptr,
       Kind::kNotModified, "", false},
      {"416 to a span", old_zip, one, ScriptedHttp::Manner::kMultipart,
       on_second([](Answer& a) { a = Answer{}; a.head.status = kHttpRangeNotSatisfiable; }),
       nullptr, Kind::kFallback, "stato 416", true},
      {"404 to the end's request", old_zip, one, ScriptedHttp::Manner::kMultipart,
       [](size_t, Answer& a) { a = Answer{}; a.head.status = 404; }, nullptr, Kind::kFallback,
       "stato 404", false},
      {"wrong Content-Range total", old_zip, one, ScriptedHttp::Manner::kMultipart,
       on_second([](Answer& a) { a.head.content_range->total = *a.head.content_range->total + 1; }),
       nullptr, Kind::kFallback, "in tutto", true},
      {"a part shorter than its Content-Range", old_zip, one, ScriptedHttp::Manner::kMultipart,
       on_second([](Answer& a) { a.body.pop_back(); }), nullptr, Kind::kFallback, "incompleta",
       true},
      {"parts out of order", old_zip, newer, ScriptedHttp::Manner::kMultipart,
       on_second([](Answer& a) {
         // The two parts swapped, each whole.
         const size_t second = a.body.find("\r\n--XyZ\r\n", 4);
         const size_t closing = a.body.rfind("\r\n--XyZ--");
         a.body = a.body.substr(second, closing - second) + a.body.substr(0, second) +
                  a.body.substr(closing);
       }),
       nullptr, Kind::kFallback, "manca la parte", true},
      // A part between the two asked for, over B's data (taken from the
      // kept package): never written into the package.
      {"a part not asked for", old_zip, newer, ScriptedHttp::Manner::kMultipart,
       on_second([newer](Answer& a) {
         const uint64_t at = DirectoryOf(newer).entries[1].offset + 200;
         const std::string forged = "\r\n--XyZ\r\nContent-Range: bytes " + std::to_string(at) +
                                    "-" + std::to_string(at + 99) + "/" +
                                    std::to_string(newer.size()) + "\r\n\r\n" +
                                    std::string(100, 'Z');
         a.body.insert(a.body.find("\r\n--XyZ\r\n", 4), forged);
       }),
       nullptr, Kind::kFallback, "non chiesta", true},
      // A's header from the server, ahead of A's data taken from the kept
      // package, says it is longer than A's room leaves it.
      {"a local header that does not fit its entry", old_zip, StoredZip(OneChanged(), Later(8)),
       ScriptedHttp::Manner::kMultipart, on_second([](Answer& a) {
         const size_t header = a.body.find("\r\n\r\n") + 4;
         a.body[header + zip::local_header::kExtraLength] = '\xFF';
       }),
       nullptr, Kind::kFallback, "non corrisponde alla directory", true},
      {"the server's package is no ZIP", old_zip, std::string(50000, 'z'),
       ScriptedHttp::Manner::kMultipart, nullptr, nullptr, Kind::kFallback, "fine directory",
       true},
      {"the kept package is no ZIP", std::string(50000, 'k'), one,
       ScriptedHttp::Manner::kMultipart, nullptr, nullptr, Kind::kFallback, "conservato", false},
      {"most of the package changed", old_zip, StoredZip(MostChanged()),
       ScriptedHttp::Manner::kMultipart, nullptr, nullptr, Kind::kFallback, "metà", true},
      {"no strong validator", old_zip, one, ScriptedHttp::Manner::kMultipart,
       [](size_t, Answer& a) { a.head.validators.etag = "W/\"1\""; }, nullptr, Kind::kFallback,
       "If-Range", true},
      // Without an ETag, a Last-Modified names one version only when the
      // answer came at least a second after it.
      {"a Last-Modified older than the answer", old_zip, one, ScriptedHttp::Manner::kMultipart,
       nullptr,
       [](ScriptedHttp& http, size_t) {
         http.validators = {"", "Sun, 06 Nov 1994 08:49:37 GMT"};
         http.date = "Sun, 06 Nov 1994 08:49:38 GMT";
       },
       Kind::kRebuilt, "", false},
      {"a Last-Modified of the answer's own second", old_zip, one,
       ScriptedHttp::Manner::kMultipart, nullptr,
       [](ScriptedHttp& http, size_t) {
         http.validators = {"", "Sun, 06 Nov 1994 08:49:37 GMT"};
         http.date = http.validators.last_modified;
       },
       Kind::kFallback, "If-Range", true},
      {"the transfer of a span fails", old_zip, one, ScriptedHttp::Manner::kMultipart,
       on_second([](Answer&) { throw RunError(kErrTransfer, "connessione chiusa"); }), nullptr,
       Kind::kFallback, "connessione chiusa", true},
      // Replaced between the end's request and the spans': If-Range no longer
      // matches, and the new package comes whole, never mixed with the one
      // the directory described.
      {"the package replaced meanwhile", old_zip, one, ScriptedHttp::Manner::kMultipart, nullptr,
       [newer](ScriptedHttp& http, size_t index) {
         if (index != 1) return;
         http.body = newer;
         http.validators.etag = "\"2\"";
       },
       Kind::kWhole, "(200)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = ScriptedHttp();
    http_.manner = c.manner;
    http_.after = c.after;
    if (c.before) http_.before = [&, before = c.before](size_t index) { before(http_, index); };
    std::remove(Native("VUVidedi.zip").c_str());
    const RangeOutcome outcome = Bring(c.kept, c.served);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
    EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
    EXPECT_FALSE(NativeExists(Native("VUVidedi.zip.part")));
    if (c.kind == Kind::kWhole || c.kind == Kind::kRebuilt) {
      EXPECT_TRUE(Package() == http_.body);
    } else {
      EXPECT_FALSE(NativeExists(Native("VUVidedi.zip")));
    }
    if (c.kind == Kind::kFallback) {
      EXPECT_EQ(outcome.changed, c.changed);
    }
  }
}

TEST_F(RangeUpdateTest, TheExitButtonLeavesNoFile) {
  http_.after = [&](size_t index, ScriptedHttp::Answer&) {
    if (index == 1) exit_.Press();
  };
  http_.before = nullptr;
  const RangeOutcome outcome = Bring(StoredZip(Old()), StoredZip(OneChanged()));
  EXPECT_EQ(outcome.kind, RangeOutcome::Kind::kInterrupted);
  EXPECT_FALSE(NativeExists(Native("VUVidedi.zip.part")));
  EXPECT_FALSE(NativeExists(Native("VUVidedi.zip")));
}

}  // namespace
}  // namespace qd
