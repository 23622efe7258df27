// HTTP on Windows through WinINet, with the system's proxy settings.
#pragma once

#include "platform/http.h"

namespace qd {

struct Win32HttpOptions {
  unsigned connect_timeout_ms = 30000;
  // Asked of WinINet as well; the low-speed rule of `limits` holds whether
  // or not it honours it (Wine's does not).
  unsigned receive_timeout_ms = 60000;
  HttpLimits limits;
};

class Win32Http final : public Http {
 public:
  explicit Win32Http(Win32HttpOptions options = {}) : options_(options) {}
  HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) override;

 private:
  Win32HttpOptions options_;
};

}  // namespace qd
