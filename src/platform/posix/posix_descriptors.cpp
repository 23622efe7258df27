/*
 * Loops that retry write and pread after EINTR and return an errno instead of throwing, plus a
 * check that compares an open descriptor's device and inode with the entry a path names now.
 * StillNamed uses lstat, so a symbolic link to the same file does not count.
 */
#include "platform/posix/posix_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qd {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int ReadFullyAt(int fd, uint64_t offset, std::string& content) {
  size_t have = 0;
  while (have < content.size()) {
    ssize_t got = pread(fd, content.data() + have, content.size() - have,
                        static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  // A read of 0 bytes ends the loop early, so content shrinks to what lay past offset: 100 bytes
  // asked at 950 of a 1000-byte file leave 50.
  content.resize(have);
  return 0;
}

bool StillNamed(int fd, const std::string& path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

int CreateExclusive(const std::string& path, mode_t mode) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
              mode);
}

}  // namespace qd
