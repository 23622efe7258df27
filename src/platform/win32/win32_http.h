// HTTP on Windows through WinINet, with the system's proxy settings.
#pragma once

#include <memory>

#include "platform/http.h"

namespace qd {

struct Win32HttpOptions {
  unsigned connect_timeout_ms = 30000;
  // Asked of WinINet as well; the low-speed rule of `limits` holds whether
  // or not it honours it (Wine's does not).
  unsigned receive_timeout_ms = 60000;
  HttpLimits limits;
};

// The threads of transfers that ended before their conversation with
// WinINet did (a stop, a broken rule): each is joined when its
// conversation ends, the rest when the backend goes.
class TransferThreads;

class Win32Http final : public Http {
 public:
  explicit Win32Http(Win32HttpOptions options = {});
  // Waits for every thread a transfer started: none outlives the run.
  ~Win32Http() override;
  Win32Http(const Win32Http&) = delete;
  Win32Http& operator=(const Win32Http&) = delete;
  HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) override;

 private:
  Win32HttpOptions options_;
  std::unique_ptr<TransferThreads> threads_;
};

}  // namespace qd
