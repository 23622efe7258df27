// PosixFiles: paths resolved through the drive table, the system's errors
// turned into RunError, and the calls on one file or folder at a time
// (create, remove, rename, read, write, size and times). Listings, copies
// and locks have files of their own (posix_listing.cpp, posix_copies.cpp,
// posix_locks.cpp).
#include "platform/posix/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/posix_descriptors.h"
#include "platform/run_error.h"

namespace qd {

// Maps an errno onto a RunError number, with kErrPathFileAccess for any code not listed; EEXIST
// and ENOTEMPTY name that same number explicitly. The message joins what, path and the system's
// text.
[[noreturn]] void ThrowErrno(int error, const std::string& what, const std::string& path) {
  int number = kErrPathFileAccess;
  switch (error) {
    case ENOENT:
      number = kErrFileNotFound;
      break;
    case ENOTDIR:
    case ENAMETOOLONG:  // as Windows reports a path past its length limit
      number = kErrPathNotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
      number = kErrPermission;
      break;
    case EEXIST:
    case ENOTEMPTY:
      number = kErrPathFileAccess;
      break;
    case EIO:
    case ENOSPC:
      number = kErrDeviceIo;
      break;
    default:
      break;
  }
  // strerror_r: the text is this thread's own, whatever other threads report.
  char text[256];
  throw RunError(number, what + " " + path + ": " + strerror_r(error, text, sizeof text));
}

// Throws when the drive table cannot map the path; the methods returning optional or bool call
// ToNative directly instead, so that an unknown drive reads as absent rather than as an error.
std::string PosixFiles::Resolve(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) throw RunError(kErrPathNotFound, "Unità non trovata: " + path);
  return *native;
}

std::string PosixFiles::NativePath(const std::string& path) { return Resolve(path); }

bool PosixFiles::CanOpenForReading(const std::string& path) {
  auto native = drives_.ToNative(path);
  if (!native) return false;
  // Non-blocking, so that a named pipe does not hang the caller until a
  // writer comes; only ordinary files count.
  int fd = open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  // A failed fstat and a folder, pipe or device all give false; the descriptor is closed in every
  // case.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  return ok;
}

void PosixFiles::CreateFolder(const std::string& path) {
  std::string native = Resolve(path);
  if (mkdir(native.c_str(), 0777) != 0) {
    // A missing parent is reported as path-not-found here, before ThrowErrno, which would map
    // ENOENT to kErrFileNotFound.
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile creare la cartella", path);
  }
}

void PosixFiles::RemoveFolder(const std::string& path) {
  std::string native = Resolve(path);
  if (rmdir(native.c_str()) != 0) ThrowErrno(errno, "Impossibile rimuovere la cartella", path);
}

void PosixFiles::Delete(const std::string& path) {
  std::string native = Resolve(path);
  struct stat info;
  // A folder is refused before unlink and reported as a missing file; lstat means a link to a
  // folder is judged as a link and unlinked itself.
  if (lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw RunError(kErrFileNotFound, "File non trovato: " + path);
  if (unlink(native.c_str()) != 0) ThrowErrno(errno, "Impossibile eliminare", path);
}

void PosixFiles::CreateNew(const std::string& path) {
  std::string native = Resolve(path);
  int fd = CreateExclusive(native, 0666);
  if (fd < 0) {
    // ELOOP, which O_NOFOLLOW reports for a final symbolic link, is treated like EEXIST: any entry
    // at the path counts as an existing file.
    if (errno == EEXIST || errno == ELOOP)
      throw RunError(kErrFileExists, "File già esistente: " + path);
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile creare", path);
  }
  // Only the entry is wanted; the file is left empty.
  close(fd);
}

std::optional<uint64_t> PosixFiles::FileSize(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  // stat follows links, so a link reports its target's size; nullopt covers an unknown drive and
  // any stat failure alike.
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::optional<uint64_t> PosixFiles::LastWriteTime(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  // Nanoseconds since the epoch: 2 seconds and 500 nanoseconds give 2000000500.
  return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

std::optional<uint64_t> PosixFiles::FreeSpace(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct statvfs info;
  if (!native || statvfs(native->c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::string> PosixFiles::Volume(const std::string& path) {
  auto native = drives_.ToNative(path);
  struct stat info;
  if (!native || stat(native->c_str(), &info) != 0) return std::nullopt;
  // The device number in decimal stands for the volume, so two paths on one filesystem give the
  // same text.
  return std::to_string(static_cast<uint64_t>(info.st_dev));
}

void PosixFiles::Rename(const std::string& from, const std::string& to) {
  std::string source = Resolve(from);
  std::string destination = Resolve(to);
  // rename replaces an existing destination file; the error message names only the source path.
  if (rename(source.c_str(), destination.c_str()) != 0)
    ThrowErrno(errno, "Impossibile rinominare", from);
}

bool PosixFiles::Link(const std::string& from, const std::string& to) {
  const auto source = drives_.ToNative(from);
  const auto destination = drives_.ToNative(to);
  // linkat without AT_SYMLINK_FOLLOW names a link itself, never its target.
  return source && destination &&
         linkat(AT_FDCWD, source->c_str(), AT_FDCWD, destination->c_str(), 0) == 0;
}

bool PosixFiles::SameFile(const std::string& a, const std::string& b) {
  const auto first = drives_.ToNative(a);
  const auto second = drives_.ToNative(b);
  // lstat on both sides, so a link and its target are different files; an unknown drive or a
  // missing entry gives false.
  struct stat one, other;
  return first && second && lstat(first->c_str(), &one) == 0 &&
         lstat(second->c_str(), &other) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

void PosixFiles::Append(const std::string& path, const std::string& bytes) {
  std::string native = Resolve(path);
  // Never through a link, never waiting on a pipe: only an ordinary file
  // is appended to.
  int fd = open(native.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0666);
  if (fd < 0) {
    if (errno == ENOENT) throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowErrno(errno, "Impossibile aprire", path);
  }
  struct stat info;
  // O_CREAT may already have made an empty file; a non-regular entry is refused after opening, and
  // the descriptor is closed before the throw.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw RunError(kErrPathFileAccess, "Non è un file ordinario: " + path);
  }
  int error = WriteFully(fd, bytes.data(), bytes.size());
  // A close error counts only when writing succeeded, so the first failure is the one reported.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ThrowErrno(error, "Scrittura non riuscita su", path);
}

std::string PosixFiles::ReadAll(const std::string& path) {
  std::string content;
  // Built on ReadInPieces, so the same open, error mapping and closing apply; the string grows one
  // piece at a time.
  ReadInPieces(path, [&content](const char* data, size_t size) { content.append(data, size); });
  return content;
}

std::string PosixFiles::ReadPart(const std::string& path, uint64_t offset, size_t max_bytes) {
  std::string native = Resolve(path);
  // Non-blocking, so that a named pipe or a device (or a link to one) never
  // holds the caller; only an ordinary file is read.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) ThrowErrno(errno, "Impossibile leggere", path);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw RunError(kErrPathFileAccess, "Non è un file ordinario: " + path);
  }
  // content starts at max_bytes and ReadFullyAt cuts it at the end of the file; an offset at or
  // past the end gives an empty string.
  std::string content(max_bytes, '\0');
  const int error = ReadFullyAt(fd, offset, content);
  close(fd);
  if (error != 0) ThrowErrno(error, "Lettura non riuscita da", path);
  return content;
}

void PosixFiles::ReadInPieces(const std::string& path,
                              const std::function<void(const char* data, size_t size)>& take) {
  std::string native = Resolve(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "Impossibile leggere", path);
  // The advice's result is ignored; it only hints that reads run from front to back.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  // take may throw as well; the catch closes the descriptor on any exception and rethrows it
  // unchanged, and the normal path closes it after end of file.
  try {
    for (;;) {
      // Each non-empty piece of at most kReadPiece bytes goes to take as soon as it is read;
      // nothing is kept between pieces.
      ssize_t got = read(fd, buffer.get(), kReadPiece);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(errno, "Lettura non riuscita da", path);
      }
      if (got == 0) break;
      take(buffer.get(), static_cast<size_t>(got));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

void PosixFiles::WriteAll(const std::string& path, const std::string& bytes) {
  std::string native = Resolve(path);
  // O_TRUNC empties an existing file as soon as the open succeeds, before any byte is written.
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowErrno(errno, "Impossibile scrivere", path);
  int error = WriteFully(fd, bytes.data(), bytes.size());
  // fsync runs only after a complete write, and its error takes precedence over one from close.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ThrowErrno(error, "Scrittura non riuscita su", path);
}

}  // namespace qd
