/*
 * Runs the Python test server as a child process and learns which port it took. The constructor
 * builds the argument list, forks, wires two pipes to the child's standard input and output, and
 * waits for one "PORT <n>" line through ReadPort. The write end of the child's input stays open in
 * stdin_fd_ for the server's life. Stop closes that end, sends SIGTERM and reaps the child; it
 * runs from the destructor and when start-up fails. ClosedLoopbackPort finds a loopback port that
 * refuses connections.
 */
#include "support_lib/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qd::testing {
namespace {

// Tries two fixed locations first; when neither is executable, the bare name is left for execvp to
// look up.
std::string PythonProgram() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "python3";  // found through PATH
}

// Reads the "PORT <n>" line, waiting at most `timeout_ms` in all.
int ReadPort(int fd, int timeout_ms) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = poll(&waiting, 1, timeout_ms);
    // A zero from poll is a timeout and a negative value an error. Both, like end of file or a
    // line over 256 bytes, give port 0, which the constructor treats as a failed start.
    if (ready <= 0) return 0;
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return 0;
    line.append(buffer, static_cast<size_t>(got));
    if (line.size() > 256) return 0;
  }
  // The text must begin with "PORT ". atoi then reads the digits up to the newline, so "PORT
  // 8731\n" gives 8731.
  if (line.rfind("PORT ", 0) != 0) return 0;
  return std::atoi(line.c_str() + 5);
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(const std::string& root, const std::string& tls_cert,
                                       const std::string& tls_key)
    : tls_(!tls_cert.empty()) {
  int to_child[2], from_child[2];
  // Both pipes are close-on-exec. The dup2 copies made as descriptors 0 and 1 lose that flag and
  // survive execvp, while the original ends close in the server.
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe");
  }
  std::string python = PythonProgram();
  std::string script = std::string(QDLULIR_SOURCE_DIR) + "/tests/support_lib/http_server.py";
  // Built before the fork: the child only duplicates descriptors and executes.
  std::vector<const char*> argv = {python.c_str(), script.c_str(), "--root", root.c_str(),
                                   "--lifetime", "600"};
  // A certificate brings both TLS flags at once, together with whatever tls_key holds.
  if (!tls_cert.empty())
    argv.insert(argv.end(), {"--tls-cert", tls_cert.c_str(), "--tls-key", tls_key.c_str()});
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  // This end is kept but never written to, so the server sees its standard input close only when
  // Stop runs or this process ends.
  stdin_fd_ = to_child[1];
  // After a failed fork pid_ is -1, so the pipes are closed here rather than through Stop.
  if (pid_ < 0) {
    close(from_child[0]);
    close(stdin_fd_);
    throw std::runtime_error("fork");
  }
  // The server gets fifteen seconds to report its port.
  port_ = ReadPort(from_child[0], 15000);
  close(from_child[0]);
  if (port_ <= 0) {
    // Stop is called here because a throwing constructor runs no destructor.
    Stop();
    throw std::runtime_error("the loopback HTTP server did not start");
  }
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Stop() {
  // Input is closed first, then SIGTERM follows. waitpid is retried on EINTR so the child is
  // reaped before pid_ is cleared, which makes a second Stop do nothing.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string LoopbackHttpServer::Url(const std::string& route) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + route;
}

// Binding port 0 lets the kernel pick a free port; getsockname reads back the chosen one in
// network byte order, hence ntohs.
int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  close(fd);  // bound but never listening: a connection is refused
  return ntohs(address.sin_port);
}

}  // namespace qd::testing
