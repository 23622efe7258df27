// The HTTP transfer: fetches one URL and streams its body to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_error.h"

namespace qd {

// What a server says identifies the version of a resource it sent: its
// ETag and Last-Modified headers, as the server wrote them. Either may be
// empty (the server did not send it).
struct HttpValidators {
  std::string etag;
  std::string last_modified;
  bool Empty() const { return etag.empty() && last_modified.empty(); }
};

// The status of a conditional request whose resource has not changed.
inline constexpr int kHttpNotModified = 304;
// The status of a partial answer (some ranges of the resource), and of a
// range request none of whose ranges lies within the resource.
inline constexpr int kHttpPartialContent = 206;
inline constexpr int kHttpRangeNotSatisfiable = 416;

// Byte offsets first..last of a resource, both included, as HTTP counts them.
struct ByteSpan {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t Size() const { return last - first + 1; }
  bool operator==(const ByteSpan&) const = default;
};

// The ranges a request asks for (its Range header): the last `suffix` bytes
// ("bytes=-N") when suffix is not 0, else everything from byte `from` on
// ("bytes=N-") when it is set, else `spans` in their order
// ("bytes=a-b,c-d"), each with first <= last. None: the whole resource.
struct HttpRanges {
  uint64_t suffix = 0;
  std::vector<ByteSpan> spans;
  std::optional<uint64_t> from = {};
  bool Empty() const { return suffix == 0 && !from && spans.empty(); }
  // The Range header's value ("bytes=..."); "" when Empty.
  std::string HeaderValue() const;
};

// What one request asks of the server beyond its URL.
struct HttpRequest {
  std::string url;
  // Not empty: a conditional request (If-None-Match with the etag,
  // If-Modified-Since with last_modified, each only when not empty).
  HttpValidators if_changed;
  // Not Empty: a range request, which also asks for the body as it is
  // stored (Accept-Encoding: identity).
  HttpRanges ranges;
  // With ranges: If-Range with this value, a strong ETag or a Last-Modified
  // date as the server sent it. The server then answers the ranges only
  // while the resource still matches it, else 200 and the whole resource.
  std::string if_range;
};

// The request headers of `request`, each "Name: value" without a line end;
// both backends send exactly these.
std::vector<std::string> RequestHeaders(const HttpRequest& request);

// A Content-Range header: "bytes first-last/total", "bytes first-last/*"
// (total unknown) or "bytes */total" (with a 416: no span).
struct HttpContentRange {
  std::optional<ByteSpan> span;
  std::optional<uint64_t> total;
};

// The header's value parsed; nothing when it is not one of those three forms
// or its numbers disagree (last before first, last at or past total).
std::optional<HttpContentRange> ParseContentRange(std::string_view value);

// The boundary of a Content-Type "multipart/byteranges; boundary=..." (the
// boundary quoted or not, names in any case); nothing for any other type or
// a boundary missing, empty or longer than 70 characters.
std::optional<std::string> ByteRangesBoundary(std::string_view content_type);

// The head of the final response, after redirects.
struct HttpHead {
  int status = 0;
  // Its validators (a 304 repeats the ones it confirms, or none).
  HttpValidators validators;
  std::string content_type;  // as sent; "" when absent
  // Parsed; absent when the response has none or it is malformed.
  std::optional<HttpContentRange> content_range;
  // The body's length as announced (Content-Length); absent when none.
  std::optional<uint64_t> length;
  std::string date;  // the Date header as sent; "" when absent
};

// The validator of `head` that an If-Range may carry to go on with its
// resource: its ETag unless that is weak ("W/..."); without an ETag, its
// Last-Modified when that is a strong one, an IMF-fixdate at least a second
// before the answer's own Date. "" when it has none of these.
std::string IfRangeValidator(const HttpHead& head);

// A transfer that failed because the connection did: refused, reset, cut
// before the announced end of the body, a time-out of the network. Trying
// again may mend it, unlike the other failures of Http::Fetch (a limit of
// HttpLimits broken, a stop, a redirect refused, an address not understood).
class HttpCut : public RunError {
 public:
  explicit HttpCut(std::string description) : RunError(kErrTransfer, std::move(description)) {}
};

// The error texts of a transfer: one that failed (the address and why
// follow), and one stopped by its sink (the address may follow).
inline constexpr char kTrasferimentoNonRiuscito[] = "Trasferimento non riuscito da ";
inline constexpr char kTrasferimentoFermato[] = "Trasferimento interrotto su richiesta";
// kTrasferimentoNonRiuscito with `url` and `reason`.
std::string TransferFailed(const std::string& url, const std::string& reason);
// kTrasferimentoFermato with `url`.
std::string TransferStopped(const std::string& url);

// Where the body goes, piece by piece, as it arrives. An exception thrown by
// any of its calls aborts the transfer and reaches the caller of Http::Fetch
// (or Get) unchanged.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The final response's head, once per transfer: before Announced and the
  // body's first Write, or before the transfer returns when the body is
  // empty. A sink that asked for no ranges may leave it to this default,
  // which ignores it.
  virtual void Headed(const HttpHead& head) { (void)head; }
  // The length the final response announced for its body, before the body's
  // first Write; not called when it announced none.
  virtual void Announced(uint64_t size) = 0;
  virtual void Write(const char* data, size_t size) = 0;
  // Asked while the transfer runs, at least every 100 ms in every phase
  // (name lookup, connection, the wait for the answer, a body that flows or
  // trickles or stalls), possibly from another thread than Get's: true stops
  // the transfer at once, and Fetch throws RunError kErrTransfer without
  // waiting for the network.
  virtual bool Stopped() = 0;
};

// What every transfer is held to; the backends take it at construction.
struct HttpLimits {
  // A transfer that moves fewer than low_speed_bytes per second on average
  // over low_speed_seconds fails, counted from its start (connection and the
  // wait for the answer included), however the library's own time-outs
  // behave.
  uint64_t low_speed_bytes = 1024;
  int low_speed_seconds = 60;
  // A transfer still running average_after_seconds after its start fails
  // when its body has come at fewer than min_average_bytes per second on
  // average since its first byte: a server just above the low-speed rule
  // must not hold a run for days.
  uint64_t min_average_bytes = 8192;
  int average_after_seconds = 120;
  // A body announced (Content-Length) or grown beyond this fails the
  // transfer before more of it reaches the sink: far above any real package.
  uint64_t max_body_bytes = QDLULIR_MAX_PACKAGE_BYTES;
};

// The limits of this build, with the cap lowered by `cap_text` (the value of
// QDLULIR_MAX_PACKAGE_BYTES, for tests and demos), the low-speed window
// shortened by `low_speed_text` (the value of QDLULIR_LOW_SPEED_SECONDS, so
// that the tests of a stalled transfer need not wait a minute) and the time
// before the average-rate rule applies by `average_text` (the value of
// QDLULIR_AVERAGE_RATE_SECONDS, so that those of a slow server need not wait
// two), each when it is a smaller positive number; none ever raises a limit.
HttpLimits BuildHttpLimits(const char* cap_text, const char* low_speed_text = nullptr,
                           const char* average_text = nullptr);
inline constexpr char kMaxPackageBytesVariable[] = "QDLULIR_MAX_PACKAGE_BYTES";
inline constexpr char kLowSpeedSecondsVariable[] = "QDLULIR_LOW_SPEED_SECONDS";
inline constexpr char kAverageRateSecondsVariable[] = "QDLULIR_AVERAGE_RATE_SECONDS";

// The low-speed rule of HttpLimits, for backends that keep it themselves.
class LowSpeedWatch {
 public:
  explicit LowSpeedWatch(const HttpLimits& limits) : limits_(limits) {}
  // Told, in order, the milliseconds since the transfer began and the bytes
  // received so far. True once a whole window of low_speed_seconds has
  // passed and the last such window moved too few bytes.
  bool TooSlow(uint64_t elapsed_ms, uint64_t received);
  // Why the transfer was stopped, for its error text.
  std::string Reason() const;

 private:
  struct Sample {
    uint64_t ms;
    uint64_t bytes;
  };
  HttpLimits limits_;
  // Oldest first, a quarter of a second apart at least; the first is the
  // latest one at least a window old.
  std::deque<Sample> samples_{Sample{0, 0}};
};

// The average-rate rule of HttpLimits, for backends that keep it themselves.
class AverageRateWatch {
 public:
  explicit AverageRateWatch(const HttpLimits& limits) : limits_(limits) {}
  // Told, in order, the milliseconds since the transfer began and the body's
  // bytes received so far. True from average_after_seconds on when the
  // bytes since the first one (the first call that saw any) came too
  // slowly, or none came at all.
  bool TooSlow(uint64_t elapsed_ms, uint64_t received);
  // Why the transfer was stopped, for its error text.
  std::string Reason() const;

 private:
  HttpLimits limits_;
  std::optional<uint64_t> first_byte_ms_;
};

// Every rule of HttpLimits that a transfer's pace may break, asked in one
// look: the low-speed rule, then the average-rate rule.
class TransferWatch {
 public:
  explicit TransferWatch(const HttpLimits& limits) : low_speed_(limits), average_(limits) {}
  // As the rules' TooSlow; the broken rule's reason, or "" while none is.
  std::string Broken(uint64_t elapsed_ms, uint64_t received);

 private:
  LowSpeedWatch low_speed_;
  AverageRateWatch average_;
};

// The error texts of the body cap.
std::string AnnouncedTooLarge(uint64_t announced, uint64_t cap);
std::string GrewTooLarge(uint64_t cap);

// The status of a proxy that asks for an authentication the request did not
// give, or refused the one it gave.
inline constexpr int kHttpProxyAuthenticationRequired = 407;

// The reasons of a transfer that a proxy ended, after "Trasferimento non
// riuscito da URL: ". `proxy` as it may be shown (no credentials; "" when
// none is known), `methods` those its Proxy-Authenticate headers offered,
// `credentials` what the request gave it, in words.
std::string ProxyAsksForAuthentication(const std::string& proxy,
                                       const std::vector<std::string>& methods,
                                       const std::string& credentials);
std::string ProxyUnreachable(const std::string& proxy, const std::string& reason);

// The final response, after redirects: its head and the bytes of its body
// handed to the sink.
struct HttpResponse : HttpHead {
  uint64_t body_size = 0;
};

// Receives the parts of a partial answer, in the order the body holds them.
class HttpPartSink {
 public:
  virtual ~HttpPartSink() = default;
  // A part begins: the span of the resource its bytes are, and the
  // resource's total size when the server gave it.
  virtual void Part(const ByteSpan& span, std::optional<uint64_t> total) = 0;
  // The current part's next bytes.
  virtual void Write(const char* data, size_t size) = 0;
};

// The body of a 206 answer turned into its parts as it streams in, whether
// it holds one range (the head's Content-Range) or several (a
// multipart/byteranges body, each part with its Content-Range). A part's
// bytes pass through as they come; what is held is at most one part's
// header block (kMaxHeaderBytes) and a delimiter. Every fault throws
// RunError kErrTransfer, "Risposta parziale non valida: " and what was
// wrong; from Write, that aborts the transfer like any sink's error.
class PartialBody {
 public:
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  // Throws when `head` is not a 206 with either a Content-Range span or a
  // multipart/byteranges type with a boundary.
  PartialBody(const HttpHead& head, HttpPartSink& parts);
  void Write(const char* data, size_t size);
  // The body has ended: throws unless its last part (and, for several, the
  // closing delimiter) came whole.
  void Finish();
  size_t PartCount() const { return part_count_; }

 private:
  // Where in the body the next byte falls: before the first delimiter, on
  // the rest of a delimiter's line, in a part's headers, in its data, on the
  // delimiter that must follow the data, after the closing delimiter; with
  // one range, past its data (kDone).
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kDelimiter, kEpilogue, kDone };
  [[noreturn]] static void Fault(const std::string& what);
  void Step(char c);
  void AfterDelimiter();
  void EndHeaders();
  void BeginPart(const HttpContentRange& range);

  HttpPartSink& parts_;
  bool multipart_ = false;
  std::string delimiter_;    // CR LF "--" boundary
  State state_ = State::kData;
  std::string held_;         // the text the current state has read so far
  uint64_t remaining_ = 0;   // the current part's bytes still to come
  std::optional<uint64_t> total_;  // the resource's size, as the first part gave it
  size_t preamble_ = 0;      // bytes before the first delimiter
  size_t part_count_ = 0;
};

class Http {
 public:
  virtual ~Http() = default;
  // Fetches request.url (http or https), following redirects anew for each
  // request, and streams the body of the final response to `sink` whatever
  // its status, after its head (HttpSink::Headed). Returns once the whole
  // body has arrived. A redirect never leaves https for http; the request's
  // headers go to every address it is sent on to. Throws RunError
  // kErrTransfer when the transfer itself fails: malformed or unsupported
  // URL, name not resolved, no connection, time-out, a body cut short, a TLS
  // failure, a redirect refused, a limit of HttpLimits broken; its
  // description says which. A failure of the connection itself (refused,
  // reset, a body cut short, a time-out of the network) is an HttpCut.
  //
  // A conditional request whose resource still matches gets 304 with no
  // body; that answer comes back as it is (status 304, nothing written to
  // the sink), never replaced by a copy kept by a cache on this machine. A
  // range request gets what the server answers: 206 with one range
  // (content_range) or several (a multipart/byteranges body: PartialBody),
  // 200 and the whole resource (ranges ignored, or If-Range no longer
  // matching), 416, or 304 before any of these. Nothing is cached or
  // resumed by the backend: each call is one request from the start.
  virtual HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) = 0;

  // Fetch of the whole resource at `url`, conditional when `if_changed` is
  // not empty.
  HttpResponse Get(const std::string& url, HttpSink& sink, const HttpValidators& if_changed = {}) {
    return Fetch(HttpRequest{url, if_changed, {}, {}}, sink);
  }
};

}  // namespace qd
