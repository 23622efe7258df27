#include "support_lib/holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qd::testing {

FileHolder::FileHolder(How how, const std::string& native_path) {
  int ready[2], held[2];
  if (pipe(ready) != 0) return;
  if (pipe2(held, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    close(ready[0]);
    dup2(ready[1], 3);
    // Standard input stays open and silent until the holder goes: the
    // shell waits on it with a builtin, so that no process of its own that
    // runs the file for a moment (a fork before an exec) ever stands beside
    // it.
    close(held[1]);
    dup2(held[0], STDIN_FILENO);
    if (how == How::kMaps) {
      // No program of its own: the copy of this one maps the file, says so
      // and waits to be killed.
      const int fd = open(native_path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info;
      if (fd < 0 || fstat(fd, &info) != 0 ||
          mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
        _exit(127);
      close(fd);
      (void)!write(3, "\n", 1);
      for (;;) pause();
    }
    if (how == How::kRuns) {
      // The file is a shell: running it maps it and makes it /proc/PID/exe.
      execl(native_path.c_str(), native_path.c_str(), "-c", "echo >&3; read held", nullptr);
    } else {
      std::string script = "exec 4<\"$0\"; echo >&3; exec sleep 30";
      execl("/bin/sh", "sh", "-c", script.c_str(), native_path.c_str(), nullptr);
    }
    _exit(127);
  }
  close(ready[1]);
  close(held[0]);
  hold_ = held[1];
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
}

FileHolder::~FileHolder() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (hold_ >= 0) close(hold_);
}

}  // namespace qd::testing
