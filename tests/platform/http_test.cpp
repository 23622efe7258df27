/*
 * Tests the parts of the HTTP layer that need no network: the watches that judge a transfer too
 * slow from (time, bytes) ticks, the limits read from environment strings, the headers of
 * conditional and range requests, parsing of Content-Range and of a multipart boundary, and
 * PartialBody, which splits a 206 answer into parts for an HttpPartSink. Each test is a table of
 * cases with SCOPED_TRACE naming the failing row. RecordedParts, Resource, Multipart,
 * MultipartHead and Feed build multipart bodies and feed them in pieces, so split points fall
 * inside delimiters and headers.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_error.h"

namespace qd {
namespace {

// Ticks as a transfer loop gives them: (ms since the start, body bytes so far).
using Ticks = std::vector<std::pair<uint64_t, uint64_t>>;

// Whether a rule's watch, told every tick in order, holds the transfer too
// slow at the last one.
template <class Watch>
bool TooSlowAtEnd(const HttpLimits& limits, const Ticks& ticks) {
  // A fresh watch per sequence; each tick's answer replaces the previous one, so only the verdict
  // at the final tick is returned.
  Watch watch(limits);
  bool too_slow = false;
  for (const auto& [ms, bytes] : ticks) too_slow = watch.TooSlow(ms, bytes);
  return too_slow;
}

TEST(LowSpeedWatchTest, AverageOverTheLastWindow) {
  HttpLimits limits;
  // 1024 bytes a second over 60 s is 61,440 bytes a window.
  limits.low_speed_bytes = 1024;
  limits.low_speed_seconds = 60;
  struct Case {
    const char* what;
    Ticks ticks;
    bool too_slow_at_end;
  } cases[] = {
      {"nothing yet, before a whole window", {{1000, 0}, {59000, 0}}, false},
      {"nothing for a whole window", {{1000, 0}, {30000, 0}, {60000, 0}}, true},
      {"1 KiB a second exactly", {{30000, 30720}, {60000, 61440}}, false},
      {"2 bytes a second", {{30000, 60}, {61000, 122}}, true},
      // A fast start does not hide a stall: only the last window counts.
      {"fast, then silent for a window", {{1000, 10000000}, {30000, 10000000}, {62000, 10000000}},
       true},
      {"silent, then fast again", {{60000, 0}, {61000, 70000}, {121000, 70000 + 61440}}, false},
      // Ticks come often while data flows; a burst within the window counts.
      {"one burst a minute", {{250, 0}, {500, 0}, {59000, 0}, {59500, 70000}, {61000, 70000}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "exactly" row has 61,440 bytes in the window ending at 60 s and passes, so only falling
    // below the limit breaks it; the burst row has 70,000 bytes in the window from 1 s to 61 s.
    EXPECT_EQ(TooSlowAtEnd<LowSpeedWatch>(limits, c.ticks), c.too_slow_at_end);
  }
}

TEST(HttpLimitsTest, TheEnvironmentOnlyLowersTheLimits) {
  const HttpLimits built_in;
  // 2147483648 is 2 GiB.
  EXPECT_EQ(built_in.max_body_bytes, uint64_t{2147483648});
  EXPECT_EQ(built_in.low_speed_seconds, 60);
  // Each is refused and the built-in value kept: unset, empty, zero, trailing text, a sign, and
  // numbers above every built-in limit.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "0", "12abc", "-5",
                              "99999999999", "99999999999999999999999"}) {
    SCOPED_TRACE(ignored ? ignored : "(unset)");
    // The three arguments set the maximum body, the low-speed window and the averaging start, in
    // that order.
    const HttpLimits limits = BuildHttpLimits(ignored, ignored, ignored);
    EXPECT_EQ(limits.max_body_bytes, built_in.max_body_bytes);
    EXPECT_EQ(limits.low_speed_seconds, built_in.low_speed_seconds);
    EXPECT_EQ(limits.average_after_seconds, built_in.average_after_seconds);
  }
  EXPECT_EQ(BuildHttpLimits("65536").max_body_bytes, 65536u);
  EXPECT_EQ(BuildHttpLimits("65536").low_speed_seconds, 60);
  EXPECT_EQ(BuildHttpLimits(nullptr, "5").low_speed_seconds, 5);
  EXPECT_EQ(BuildHttpLimits(nullptr, "5").max_body_bytes, built_in.max_body_bytes);
  // 61 is above the built-in 60 and 121 above 120, so both are ignored; a setting can only lower a
  // limit.
  EXPECT_EQ(BuildHttpLimits(nullptr, "61").low_speed_seconds, 60);
  EXPECT_EQ(built_in.average_after_seconds, 120);
  EXPECT_EQ(BuildHttpLimits(nullptr, nullptr, "4").average_after_seconds, 4);
  EXPECT_EQ(BuildHttpLimits(nullptr, nullptr, "4").low_speed_seconds, 60);
  EXPECT_EQ(BuildHttpLimits(nullptr, nullptr, "121").average_after_seconds, 120);
}

TEST(AverageRateWatchTest, FromTwoMinutesOnTheAverageSinceTheFirstByteCounts) {
  HttpLimits limits;  // 8 KiB a second, from 120 s on
  struct Case {
    const char* what;
    Ticks ticks;
    bool too_slow_at_end;
  } cases[] = {
      {"slow, but not yet two minutes", {{1000, 100}, {119999, 1000}}, false},
      {"1.2 KiB a second, two minutes in", {{0, 0}, {50, 1229}, {120000, 1229 * 120}}, true},
      // The time counts from the first tick that saw a byte.
      {"8 KiB a second exactly", {{1000, 1}, {121000, 8192 * 120}}, false},
      {"just below 8 KiB a second", {{1000, 1}, {121000, 8192 * 120 - 1}}, true},
      // A slow answer is the low-speed rule's: the average starts at the
      // first byte.
      {"fast after a slow answer", {{50000, 0}, {50050, 1}, {121000, 8192 * 71}}, false},
      {"nothing at all in two minutes", {{60000, 0}, {120000, 0}}, true},
      // Once it holds, it keeps holding as the transfer goes on.
      {"slow, then held to it later", {{50, 100}, {120000, 1000}, {200000, 2000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two-minute mark counts from the transfer's start and the average from the first byte:
    // the 1.2 KiB row has 147,480 bytes in the 119.95 s since the byte at 50 ms, below 8192 a
    // second, while 983,040 bytes in the 120 s before 121 s is exactly 8192 and passes.
    EXPECT_EQ(TooSlowAtEnd<AverageRateWatch>(limits, c.ticks), c.too_slow_at_end);
  }
}

// The first broken rule gives the reason; the average counts from the first
// byte even when the low-speed rule was asked first.
TEST(TransferWatchTest, NamesTheRuleThatBroke) {
  HttpLimits limits;
  limits.low_speed_bytes = 1024;
  limits.low_speed_seconds = 10;
  limits.min_average_bytes = 8192;
  limits.average_after_seconds = 20;
  struct Case {
    const char* what;
    Ticks ticks;
    std::string reason;
  } cases[] = {
      {"silent for a window", {{100, 5000}, {10000, 5000}, {20100, 5000}},
       "meno di 1024 byte al secondo per 10 secondi"},
      {"1.2 KiB a second", {{100, 1229}, {10000, 1229 * 10}, {20100, 1229 * 20}},
       "meno di 8192 byte al secondo in media dal primo byte, dopo 20 secondi"},
      {"fast", {{100, 100000}, {10000, 1000000}, {20100, 2000000}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferWatch watch(limits);
    std::string reason;
    // Broken gives an empty reason while no rule breaks. In the silent row both rules break at
    // 20.1 s (5000 bytes in 20 s is 250 a second), and the low-speed reason wins; in the 1.2 KiB
    // row the last 10 s bring about 12,290 bytes, above 10,240, so only the average breaks.
    for (const auto& [ms, bytes] : c.ticks) reason = watch.Broken(ms, bytes);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(HttpRequestTest, HeadersOfConditionalAndRangeRequests) {
  struct Case {
    const char* what;
    HttpRequest request;
    std::vector<std::string> headers;
  } cases[] = {
      {"plain", {"u", {}, {}, ""}, {}},
      {"conditional", {"u", {"\"e1\"", "Tue, 01 Jul 2025 10:00:00 GMT"}, {}, ""},
       {"If-None-Match: \"e1\"", "If-Modified-Since: Tue, 01 Jul 2025 10:00:00 GMT"}},
      {"the end, conditional", {"u", {"\"e1\"", ""}, {4096, {}, {}}, ""},
       {"If-None-Match: \"e1\"", "Range: bytes=-4096", "Accept-Encoding: identity"}},
      {"spans with If-Range", {"u", {}, {0, {{0, 99}, {5000, 5999}}, {}}, "\"e1\""},
       {"Range: bytes=0-99,5000-5999", "If-Range: \"e1\"", "Accept-Encoding: identity"}},
      {"the rest from a byte on, with If-Range", {"u", {}, {0, {}, 83361}, "\"e1\""},
       {"Range: bytes=83361-", "If-Range: \"e1\"", "Accept-Encoding: identity"}},
      // If-Range means nothing without a Range: it is not sent.
      {"If-Range alone", {"u", {}, {}, "\"e1\""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every range adds Accept-Encoding: identity; in the third member a lone number gives a suffix
    // range, a list of spans gives comma-separated pairs and a start byte an open range, and
    // If-Range is sent only beside a Range.
    EXPECT_EQ(RequestHeaders(c.request), c.headers);
  }
  // A stored validator that would end the header line is never sent.
  for (const HttpRequest& request :
       {HttpRequest{"u", {"\"e\"\r\nX-Altro: 1", ""}, {}, ""},
        HttpRequest{"u", {}, {10, {}, {}}, "\"e\"\nX: 1"}}) {
    try {
      RequestHeaders(request);
      ADD_FAILURE() << "accepted";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrTransfer) << error.Describe();
    }
  }
}

TEST(HttpContentRangeTest, ParsesTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* value;
    std::optional<ByteSpan> span;
    std::optional<uint64_t> total;
    bool valid;
  } cases[] = {
      {"bytes 0-99/1000", ByteSpan{0, 99}, 1000, true},
      {"  BYTES  999-999/1000 ", ByteSpan{999, 999}, 1000, true},
      {"bytes 5-9/*", ByteSpan{5, 9}, std::nullopt, true},
      {"bytes */1000", std::nullopt, 1000, true},
      {"bytes 0-999999999999999998/999999999999999999", ByteSpan{0, 999999999999999998u},
       999999999999999999u, true},
      {"bytes */*", {}, {}, false},
      {"bytes 9-5/1000", {}, {}, false},        // last before first
      {"bytes 0-1000/1000", {}, {}, false},     // last past the end
      {"bytes 0-99", {}, {}, false},
      {"bytes=0-99/1000", {}, {}, false},
      {"items 0-99/1000", {}, {}, false},
      {"bytes -5-99/1000", {}, {}, false},
      {"bytes 0-99/18446744073709551616", {}, {}, false},  // beyond 64 bits
      {"bytes 0 - 99/1000", {}, {}, false},
      {"", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = ParseContentRange(c.value);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->span, c.span);
    EXPECT_EQ(parsed->total, c.total);
  }
}

TEST(HttpContentRangeTest, BoundaryOnlyOfMultipartByteRanges) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
      {"Multipart/ByteRanges;BOUNDARY=\"a;b c\"", "a;b c"},
      {"multipart/byteranges; charset=x; boundary=THIS_STRING ", "THIS_STRING"},
      {"multipart/byteranges; note=\"boundary=no\"; boundary=yes", "yes"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"multipart/byteranges; boundary=12345678901234567890123456789012345678901234567890"
       "123456789012345678901",
       std::nullopt},  // 71 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Type and parameter names match in any case; a quoted boundary keeps its semicolon and blank,
    // a "boundary=" inside another parameter's quotes is ignored, and an empty, unterminated or
    // 71-character boundary gives none.
    EXPECT_EQ(ByteRangesBoundary(c.type), c.boundary);
  }
}

// Every part, its span and its bytes, and when the bytes came.
class RecordedParts final : public HttpPartSink {
 public:
  struct Part {
    ByteSpan span;
    std::optional<uint64_t> total;
    std::string bytes;
  };
  void Part(const ByteSpan& span, std::optional<uint64_t> total) override {
    // Each Part call opens a new record, and later writes fill it.
    parts.push_back({span, total, ""});
  }
  void Write(const char* data, size_t size) override {
    // ASSERT in a void function only leaves Write, so bytes arriving before any Part fail the test
    // instead of reaching back() on an empty vector.
    ASSERT_FALSE(parts.empty());
    parts.back().bytes.append(data, size);
    // Counts sink calls, so a test can tell one forwarded piece from many.
    ++writes;
  }
  std::vector<struct Part> parts;
  size_t writes = 0;
};

std::string Resource(size_t size) {
  std::string bytes(size, '\0');
  // Like Pattern, each byte follows from its offset, so every part can be compared with a
  // substring of the resource.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// A multipart/byteranges body as static servers write it, with `boundary`.
std::string Multipart(const std::string& resource, const std::vector<ByteSpan>& spans,
                      const std::string& boundary = "00000000000000000001") {
  std::string body;
  // Each part begins with CR LF and the delimiter, then its headers and a blank line; the CR LF
  // before the next delimiter belongs to that delimiter, not to the part's bytes.
  for (const ByteSpan& span : spans)
    body += "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
            std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
            std::to_string(resource.size()) + "\r\n\r\n" +
            resource.substr(span.first, span.Size());
  return body + "\r\n--" + boundary + "--\r\n";
}

HttpHead MultipartHead(const std::string& boundary = "00000000000000000001") {
  HttpHead head;
  head.status = kHttpPartialContent;
  head.content_type = "multipart/byteranges; boundary=" + boundary;
  return head;
}

// Feeds `body` in pieces of `piece` bytes (all at once for 0) and finishes.
void Feed(PartialBody& partial, const std::string& body, size_t piece) {
  // With an empty body, piece stays 0 but the loop does not run, so Finish is still called.
  if (piece == 0) piece = body.size();
  for (size_t at = 0; at < body.size(); at += piece)
    partial.Write(body.data() + at, std::min(piece, body.size() - at));
  partial.Finish();
}

TEST(PartialBodyTest, SeveralRangesInOneBodyWhateverItsPieces) {
  const std::string resource = Resource(300000);
  const std::vector<ByteSpan> spans = {{0, 99}, {100, 100}, {5000, 5999}, {200000, 299999}};
  const std::string body = Multipart(resource, spans);
  // Pieces of 1 and 7 bytes split delimiters, headers and the one-byte part {100, 100} across
  // writes.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    RecordedParts parts;
    PartialBody partial(MultipartHead(), parts);
    Feed(partial, body, piece);
    ASSERT_EQ(parts.parts.size(), spans.size());
    EXPECT_EQ(partial.PartCount(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(parts.parts[i].span, spans[i]);
      EXPECT_EQ(parts.parts[i].total, resource.size());
      EXPECT_TRUE(parts.parts[i].bytes == resource.substr(spans[i].first, spans[i].Size()));
    }
  }
}

// A part's bytes reach the sink as they come, in the pieces they came in:
// nothing of a large part waits in memory.
TEST(PartialBodyTest, PartsStreamThrough) {
  const std::string resource = Resource(1 << 20);
  const std::string body = Multipart(resource, {{0, 9}, {16, (1 << 20) - 1}});
  RecordedParts parts;
  PartialBody partial(MultipartHead(), parts);
  const size_t half = body.size() / 2;
  partial.Write(body.data(), half);
  ASSERT_EQ(parts.parts.size(), 2u);
  const size_t second_so_far = parts.parts[1].bytes.size();
  // After half the body the second part already holds nearly half a MiB; the 200 bytes of slack
  // cover the first part and the headers before it.
  EXPECT_GT(second_so_far, (size_t{1} << 20) / 2 - 200);
  const size_t writes = parts.writes;
  partial.Write(body.data() + half, body.size() - half);
  partial.Finish();
  // The second half holds the rest of the part and the closing delimiter, yet the sink sees a
  // single write, so the closing bytes are never forwarded as data.
  EXPECT_EQ(parts.writes, writes + 1);  // the rest of the part in one piece
  EXPECT_TRUE(parts.parts[1].bytes == resource.substr(16));
}

// What servers may add around the parts: a preamble, blanks after a
// delimiter, an epilogue, a quoted boundary, headers in any case.
TEST(PartialBodyTest, ToleratesWhatTheFormatAllows) {
  const std::string resource = Resource(1000);
  std::string body = "preambolo\r\n--b\t \r\ncontent-range: bytes 10-19/1000\r\n\r\n" +
                     resource.substr(10, 10) + "\r\n--b\r\nX-Altro: 1\r\nCONTENT-RANGE:bytes " +
                     "990-999/1000\r\n\r\n" + resource.substr(990) + "\r\n--b--epilogo\r\n--b";
  HttpHead head = MultipartHead();
  head.content_type = "multipart/byteranges; boundary=\"b\"";
  RecordedParts parts;
  PartialBody partial(head, parts);
  // Pieces of three bytes also split the one-letter boundary from its dashes.
  Feed(partial, body, 3);
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_TRUE(parts.parts[1].bytes == resource.substr(990));
}

TEST(PartialBodyTest, OneRangeFromTheHead) {
  const std::string resource = Resource(1000);
  HttpHead head;
  head.status = kHttpPartialContent;
  head.content_type = "application/zip";
  head.content_range = HttpContentRange{ByteSpan{100, 199}, 1000};
  RecordedParts parts;
  PartialBody partial(head, parts);
  // With Content-Range in the head and no multipart type, the single part is announced by the
  // constructor.
  ASSERT_EQ(parts.parts.size(), 1u);  // known before any byte
  Feed(partial, resource.substr(100, 100), 33);
  EXPECT_TRUE(parts.parts[0].bytes == resource.substr(100, 100));
}

// Each fault of a partial answer throws before or as its bytes would be
// taken for the resource's.
TEST(PartialBodyTest, RefusesMalformedAnswers) {
  const std::string resource = Resource(1000);
  const std::string good = Multipart(resource, {{0, 9}, {20, 29}});
  HttpHead single;
  single.status = kHttpPartialContent;
  single.content_range = HttpContentRange{ByteSpan{0, 9}, 1000};
  HttpHead whole = single;
  whole.status = 200;
  HttpHead bare;
  bare.status = kHttpPartialContent;
  std::string other_total = good;
  // Gives the second part a total of 1001 while the first says 1000.
  other_total.replace(other_total.find("20-29/1000"), 10, "20-29/1001");
  struct Case {
    const char* what;
    HttpHead head;
    std::string body;
    std::string fault;
  } cases[] = {
      {"not a 206", whole, "", "stato 200 invece di 206"},
      {"a 206 without a range", bare, "", "senza Content-Range e non multipart/byteranges"},
      {"one range, longer", single, resource.substr(0, 11),
       "più byte di quanti ne dica Content-Range"},
      {"one range, shorter", single, resource.substr(0, 9), "parte incompleta: mancano 1 byte"},
      {"no delimiter", MultipartHead(), std::string(20000, 'x'), "nessun delimitatore all'inizio"},
      {"a part longer than its range", MultipartHead(),
       good.substr(0, good.find("\r\n--", 10)) + "X" + good.substr(good.find("\r\n--", 10)),
       "parte più lunga del suo Content-Range"},
      {"a part without Content-Range", MultipartHead(),
       "--00000000000000000001\r\nContent-Type: a/b\r\n\r\nxyz", "una parte senza Content-Range"},
      {"a part's range unreadable", MultipartHead(),
       "--00000000000000000001\r\nContent-Range: bytes 5-1/1000\r\n\r\n",
       "Content-Range di una parte non leggibile"},
      {"endless part headers", MultipartHead(),
       "--00000000000000000001\r\n" + std::string(20000, 'h'),
       "intestazioni di una parte troppo lunghe"},
      {"text after a delimiter", MultipartHead(), "--00000000000000000001 x\r\n",
       "testo dopo il delimitatore"},
      {"closed before any part", MultipartHead(), "--00000000000000000001--\r\n", "nessuna parte"},
      {"parts of two sizes", MultipartHead(), other_total,
       "parti di risorse di dimensioni diverse"},
      {"cut in a part", MultipartHead(), good.substr(0, good.find("\r\n--", 10) - 3),
       "parte incompleta: mancano 3 byte"},
      {"no closing delimiter", MultipartHead(), good.substr(0, good.rfind("--\r\n")),
       "manca il delimitatore finale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedParts parts;
    try {
      // Inside the try, so faults found from the head alone in the constructor count like those
      // found while the body is fed in 5-byte pieces.
      PartialBody partial(c.head, parts);
      Feed(partial, c.body, 5);
      ADD_FAILURE() << "accepted";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrTransfer);
      // The description is a fixed prefix and the specific fault; in the cut row the first part
      // ends 3 bytes early, hence 3 missing bytes.
      EXPECT_EQ(error.Description(), "Risposta parziale non valida: " + c.fault);
    }
  }
}

}  // namespace
}  // namespace qd
