// The HTTP transfer: fetches one URL and streams its body to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <deque>
#include <optional>

namespace qd {

// Where the body goes, piece by piece, as it arrives. An exception thrown by
// Write aborts the transfer and reaches the caller of Http::Get unchanged.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The length the final response announced for its body, before the body's
  // first Write; not called when it announced none.
  virtual void Announced(uint64_t size) = 0;
  virtual void Write(const char* data, size_t size) = 0;
  // Asked while the transfer runs, at least every 100 ms in every phase
  // (name lookup, connection, the wait for the answer, a body that flows or
  // trickles or stalls), possibly from another thread than Get's: true stops
  // the transfer at once, and Get throws RunError kErrTransfer without
  // waiting for the network.
  virtual bool Stopped() = 0;
};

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
// QDLULIR_MAX_PACKAGE_BYTES, for tests and demos) when it is a smaller
// positive number; it never raises the cap.
HttpLimits BuildHttpLimits(const char* cap_text);
inline constexpr char kMaxPackageBytesVariable[] = "QDLULIR_MAX_PACKAGE_BYTES";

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

struct HttpResponse {
  int status = 0;          // status of the final response, after redirects
  uint64_t body_size = 0;  // bytes handed to the sink
  // The validators of the final response (a 304 repeats the ones it
  // confirms, or none).
  HttpValidators validators;
};

class Http {
 public:
  virtual ~Http() = default;
  // Fetches `url` (http or https), following redirects, and streams the body
  // of the final response to `sink` whatever its status. Returns once the
  // whole body has arrived. A redirect never leaves https for http. Throws
  // RunError kErrTransfer when the transfer itself fails: malformed or
  // unsupported URL, name not resolved, no connection, time-out, a body cut
  // short, a TLS failure, a redirect refused, a limit of HttpLimits broken;
  // its description says which.
  //
  // With `if_changed` not empty the request is conditional: If-None-Match
  // carries its etag and If-Modified-Since its last_modified (each only when
  // not empty). A server whose resource still matches answers 304 with no
  // body; that answer comes back as it is (status 304, nothing written to the
  // sink), never replaced by a copy kept by a cache on this machine.
  virtual HttpResponse Get(const std::string& url, HttpSink& sink,
                           const HttpValidators& if_changed = {}) = 0;
};

}  // namespace qd
