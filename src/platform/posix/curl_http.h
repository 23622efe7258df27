// HTTP on POSIX through libcurl. The proxy environment variables (http_proxy,
// https_proxy, no_proxy, ...) are honoured as libcurl does by default.
#pragma once

#include <string>

#include "platform/http.h"

namespace qd {

struct CurlHttpOptions {
  long connect_timeout_seconds = 30;
  // The transfer fails when fewer than `low_speed_bytes` per second arrive
  // for `low_speed_seconds` in a row.
  long low_speed_bytes = 1;
  long low_speed_seconds = 60;
  long max_redirects = 10;
  // PEM file of the certificate authorities HTTPS servers are checked
  // against; empty: the system's store. Certificates are always verified.
  std::string ca_file;
};

class CurlHttp final : public Http {
 public:
  explicit CurlHttp(CurlHttpOptions options = {});
  HttpResponse Get(const std::string& url, HttpSink& sink,
                   const HttpValidators& if_changed = {}) override;

 private:
  CurlHttpOptions options_;
};

}  // namespace qd
