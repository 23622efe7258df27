#include "db/db_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qd::testing {

LockHolder::LockHolder(const std::string& native_db) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execlp("sqlite3", "sqlite3", "-batch", "-bail", native_db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The lock is taken once the row after BEGIN EXCLUSIVE comes back; with
  // -bail a failed BEGIN ends the child and the read sees the end instead.
  const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
  if (write(to_child_, script.data(), script.size()) == static_cast<ssize_t>(script.size())) {
    std::string answer;
    char c;
    while (answer.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) answer += c;
    locked_ = answer == "locked\n";
  }
  close(out[0]);
}

LockHolder::~LockHolder() {
  // End of input ends the child, which rolls back and lets the lock go.
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace qd::testing
