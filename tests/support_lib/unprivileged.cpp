/*
 * Prepares paths for, and runs code in, a forked child that gives up root's rights.
 * RunUnprivileged forks; the child drops its groups and user, runs the body and writes its text
 * into a pipe. The parent reads that text until end of file, then reaps the child.
 */
#include "support_lib/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace qd::testing {

void OpenTheWayDown(const std::string& native_path) {
  // Example: "/tmp/a/b" visits itself, "/tmp/a" and "/tmp", then "" ends the loop, so "/" is never
  // changed. A relative "a/b" stops after "a".
  for (std::string path = native_path; path.size() > 1;
       path = path.substr(0, path.find_last_of('/'))) {
    struct stat info;
    // Only a path that others cannot search gains read and search for others; its setuid, setgid
    // and sticky bits are kept.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & 0001) == 0) {
      chmod(path.c_str(), (info.st_mode & 07777) | 0005);
    }
    if (path.find('/') == std::string::npos) break;
  }
}

bool GiveToUnprivilegedUser(const std::string& native_path) {
  if (geteuid() != 0) return true;
  // lchown changes a symlink itself, not its target.
  return lchown(native_path.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
}

namespace {

bool GiveUpRootRights() {
  if (geteuid() != 0) return true;
  // Groups are dropped before the user changes, because after setuid the process can no longer
  // change them. The final setuid(0) must then fail, showing root cannot be taken back.
  return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 &&
         setuid(kUnprivilegedId) == 0 && setuid(0) != 0;
}

void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // Partial writes are continued; an error or zero write stops silently.
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "child: no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string report;
    int code = 0;
    if (!GiveUpRootRights()) {
      report = "child: could not give up root's rights";
      code = 3;
    } else {
      try {
        report = body();
      } catch (const std::exception& error) {
        report = std::string("child: threw ") + error.what();
        code = 4;
      }
    }
    WriteAll(ends[1], report);
    // _exit skips atexit handlers and the stdio buffers copied from the parent. The parent never
    // reads the exit code, only a signal.
    _exit(code);
  }
  // The parent's write end is closed so that read returns end of file once the child exits.
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return "child: could not be started";
  }
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) report.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR) break;
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "child: killed by signal " + std::to_string(WTERMSIG(status));
  return report;
}

}  // namespace qd::testing
