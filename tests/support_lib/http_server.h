// Starts tests/support_lib/http_server.py on 127.0.0.1 for one test and stops
// it afterwards. The server also stops by itself when this process goes
// away (its standard input closes) or after its lifetime.
#pragma once

#include <string>
#include <sys/types.h>

namespace qd::testing {

class LoopbackHttpServer {
 public:
  // Serves the files below the native folder `root`; over HTTPS when
  // `tls_cert` and `tls_key` (PEM files) are given. Throws
  // std::runtime_error when the server does not start.
  explicit LoopbackHttpServer(const std::string& root, const std::string& tls_cert = "",
                              const std::string& tls_key = "");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" + route (https for a TLS server), route
  // starting with "/".
  std::string Url(const std::string& route) const;

 private:
  void Stop();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A loopback port with nothing listening on it (bound, then released).
int ClosedLoopbackPort();

}  // namespace qd::testing
