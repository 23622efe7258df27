// HTTP on POSIX through libcurl. The proxy environment variables (http_proxy,
// https_proxy, no_proxy, ...) are honoured as libcurl does by default, and a
// proxy gets any authentication method it offers, with the credentials in
// its variable. A 407 (the proxy wants credentials it was not given, or
// refused those it was) and an unreachable proxy fail the transfer with
// words that say so, naming the proxy without its credentials.
#pragma once

#include <string>

#include "platform/http.h"

namespace qd {

struct CurlHttpOptions {
  long connect_timeout_seconds = 30;
  HttpLimits limits;
  long max_redirects = 10;
  // PEM file of the certificate authorities HTTPS servers are checked
  // against; empty: the system's store. Certificates are always verified.
  std::string ca_file;
};

class CurlHttp final : public Http {
 public:
  explicit CurlHttp(CurlHttpOptions options = {});
  HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) override;

 private:
  CurlHttpOptions options_;
};

}  // namespace qd
