// The HTTP transfer: fetches one URL and streams its body to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  // Asked while the transfer runs, at least every 100 ms whether data flows
  // or not, possibly from another thread than Get's: true stops the
  // transfer, and Get throws RunError kErrTransfer.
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
  // whole body has arrived. Throws RunError kErrTransfer when the transfer
  // itself fails: malformed or unsupported URL, name not resolved, no
  // connection, time-out, a body cut short, a TLS failure.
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
