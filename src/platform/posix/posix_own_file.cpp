// PosixFiles::OpenOwn: a file of the tool's own opened in its folder
// without following a link and without waiting on open, then judged
// through its descriptor, which stays the file's for the object's life.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/posix/posix_descriptors.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"

namespace qd {
namespace {

class PosixOwnFile final : public OwnFile {
 public:
  PosixOwnFile(PosixFiles& files, int fd, std::string path)
      : files_(files), fd_(fd), path_(std::move(path)) {}
  ~PosixOwnFile() override { close(fd_); }

  uint64_t Size() override {
    struct stat info;
    if (fstat(fd_, &info) != 0) ThrowErrno(errno, "Impossibile leggere", path_);
    return static_cast<uint64_t>(info.st_size);
  }

  std::string Read(uint64_t offset, size_t max_bytes) override {
    std::string content(max_bytes, '\0');
    if (int error = ReadFullyAt(fd_, offset, content); error != 0)
      ThrowErrno(error, "Lettura non riuscita da", path_);
    return content;
  }

  void Append(const std::string& bytes) override {
    // Opened with O_APPEND: each write goes to the end.
    if (int error = WriteFully(fd_, bytes.data(), bytes.size()); error != 0)
      ThrowErrno(error, "Scrittura non riuscita su", path_);
  }

  void Truncate() override {
    if (ftruncate(fd_, 0) != 0) ThrowErrno(errno, "Scrittura non riuscita su", path_);
  }

  void Flush() override {
    if (fsync(fd_) != 0) ThrowErrno(errno, "Scrittura non riuscita su", path_);
  }

  void StartFlush() override { sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

  bool IsAt(const std::string& path) override {
    try {
      return StillNamed(fd_, files_.NativePath(path));
    } catch (const RunError&) {
      return false;
    }
  }

 private:
  PosixFiles& files_;
  int fd_;
  std::string path_;
};

// Closes a descriptor when it goes, unless released.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

std::unique_ptr<OwnFile> PosixFiles::OpenOwn(const std::string& path, OwnOpen how) {
  const std::string native = Resolve(path);
  const size_t slash = native.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  Descriptor dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT && how == OwnOpen::kRead) return nullptr;
    if (errno == ENOENT) ThrowErrno(ENOTDIR, "Impossibile aprire", path);
    ThrowErrno(errno, "Impossibile aprire", path);
  }
  // Non-blocking, so that a named pipe or a device answers at once; a link
  // at the name is refused (ELOOP), never followed.
  int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (how == OwnOpen::kRead)
    flags |= O_RDONLY;
  else
    flags |= O_RDWR | O_CREAT | O_APPEND;  // every write goes to the end
  Descriptor file{openat(dir.fd, name.c_str(), flags, 0666)};
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT && how == OwnOpen::kRead) return nullptr;
    if (error == ELOOP) throw NotOwnFile(path, "collegamento");
    if (error == EISDIR) throw NotOwnFile(path, "cartella");
    if (error == ENXIO || error == ENODEV || error == ETXTBSY)
      throw NotOwnFile(path, "dispositivo o pipe");
    ThrowErrno(error, "Impossibile aprire", path);
  }
  struct stat info, folder_info;
  if (fstat(file.fd, &info) != 0 || fstat(dir.fd, &folder_info) != 0)
    ThrowErrno(errno, "Impossibile aprire", path);
  if (S_ISDIR(info.st_mode)) throw NotOwnFile(path, "cartella");
  if (!S_ISREG(info.st_mode)) throw NotOwnFile(path, "dispositivo o pipe");
  if (info.st_nlink != 1) throw NotOwnFile(path, "più nomi per lo stesso file");
  if (info.st_uid != geteuid() && info.st_uid != folder_info.st_uid)
    throw NotOwnFile(path, "di un altro utente");
  // From here on reads and writes wait as on any file.
  const int status = fcntl(file.fd, F_GETFL);
  if (status < 0 || fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    ThrowErrno(errno, "Impossibile aprire", path);
  if (how == OwnOpen::kReplace && ftruncate(file.fd, 0) != 0)
    ThrowErrno(errno, "Impossibile scrivere", path);
  return std::make_unique<PosixOwnFile>(*this, file.Release(), path);
}

bool PosixFiles::RunsAboveOwnerOf(const std::string& folder) {
  if (geteuid() != 0) return false;
  auto native = drives_.ToNative(folder);
  struct stat info;
  return native && stat(native->c_str(), &info) == 0 && info.st_uid != 0;
}

}  // namespace qd
