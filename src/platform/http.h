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
  virtual void Write(const char* data, size_t size) = 0;
};

struct HttpResponse {
  int status = 0;          // status of the final response, after redirects
  uint64_t body_size = 0;  // bytes handed to the sink
};

class Http {
 public:
  virtual ~Http() = default;
  // Fetches `url` (http or https), following redirects, and streams the body
  // of the final response to `sink` whatever its status. Returns once the
  // whole body has arrived. Throws RunError kErrTransfer when the transfer
  // itself fails: malformed or unsupported URL, name not resolved, no
  // connection, time-out, a body cut short, a TLS failure.
  virtual HttpResponse Get(const std::string& url, HttpSink& sink) = 0;
};

}  // namespace qd
