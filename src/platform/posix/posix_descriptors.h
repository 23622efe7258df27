// Small helpers on open file descriptors, shared by the parts of PosixFiles
// (copies, locks, whole-file writes). Each call is safe on any thread: it
// touches only the descriptor and path it is given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qd {

// Writes all of `data`, through interruptions; 0 or an errno.
int WriteFully(int fd, const char* data, size_t size);

// Fills `content` from byte `offset` on, through interruptions, and cuts it
// to what the file had (less only where it ends); 0 or an errno.
int ReadFullyAt(int fd, uint64_t offset, std::string& content);

// True when `path` still names the file open as `fd`.
bool StillNamed(int fd, const std::string& path);

// Opens `path` as a new file: O_EXCL refuses any existing entry, and with it
// a symbolic link, dangling or not.
int CreateExclusive(const std::string& path, mode_t mode);

}  // namespace qd
