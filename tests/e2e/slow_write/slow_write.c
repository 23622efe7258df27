/* Loaded with LD_PRELOAD into the tool: write() on the tool's temporary files
 * (names holding ".qdlulir-nuovo", and the probe's "_VUVidedi.exe") goes at
 * the pace of a slow network share, in small pieces, so that runs working in
 * the same folder at once overlap in the middle of their writes. The
 * kernel's copies into those files (copy_file_range) go at the same pace, and
 * clones (FICLONE) are refused, so that the tool's copies take that time too;
 * so are links made at those names (the share is another volume than the
 * profile: no file moves there without its bytes). Every other write goes
 * straight through.
 *
 *   QDLULIR_SLOW_WRITE_BPS    bytes per second (default 524288)
 *   QDLULIR_SLOW_WRITE_COUNT  a file to which each process adds one line as
 *                             it ends: the bytes it wrote into those files
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 4096, kCopyPiece = 65536 };

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_copy_file_range)(int, off_t*, int, off_t*, size_t, unsigned int);
static int (*real_ioctl)(int, unsigned long, void*);
static long bytes_per_second;
static atomic_llong bytes_slowed;

static void Setup(void) {
  if (bytes_per_second != 0) return;
  real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  real_copy_file_range = (ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned int))dlsym(
      RTLD_NEXT, "copy_file_range");
  real_ioctl = (int (*)(int, unsigned long, void*))dlsym(RTLD_NEXT, "ioctl");
  const char* rate = getenv("QDLULIR_SLOW_WRITE_BPS");
  bytes_per_second = rate != NULL && atol(rate) > 0 ? atol(rate) : 524288;
}

static int EndsWith(const char* text, const char* suffix) {
  size_t a = strlen(text), b = strlen(suffix);
  return a >= b && strcmp(text + a - b, suffix) == 0;
}

static int IsTemporary(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t size = readlink(link, path, sizeof path - 1);
  if (size <= 0) return 0;
  path[size] = '\0';
  return strstr(path, ".qdlulir-nuovo") != NULL || EndsWith(path, "/_VUVidedi.exe");
}

/* The time `size` bytes take at the pace. */
static void Pace(size_t size) {
  long nanoseconds = (long)((double)size * 1e9 / (double)bytes_per_second);
  struct timespec pause = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  nanosleep(&pause, NULL);
}

__attribute__((destructor)) static void ReportCount(void) {
  const char* count = getenv("QDLULIR_SLOW_WRITE_COUNT");
  if (count == NULL || *count == '\0') return;
  Setup();
  int fd = open(count, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[32];
  int length = snprintf(line, sizeof line, "%lld\n", (long long)atomic_load(&bytes_slowed));
  real_write(fd, line, (size_t)length);
  close(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  Setup();
  if (size == 0 || !IsTemporary(fd)) return real_write(fd, data, size);
  /* A short write: the caller writes the rest, as it must on any file. */
  if (size > kPiece) size = kPiece;
  Pace(size);
  ssize_t written = real_write(fd, data, size);
  if (written > 0) atomic_fetch_add(&bytes_slowed, written);
  return written;
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t size,
                        unsigned int flags) {
  Setup();
  if (size == 0 || !IsTemporary(out))
    return real_copy_file_range(in, in_offset, out, out_offset, size, flags);
  if (size > kCopyPiece) size = kCopyPiece;
  Pace(size);
  ssize_t copied = real_copy_file_range(in, in_offset, out, out_offset, size, flags);
  if (copied > 0) atomic_fetch_add(&bytes_slowed, copied);
  return copied;
}

int ioctl(int fd, unsigned long request, ...) {
  Setup();
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  /* A clone would take no time at all: the copy goes the slow way. */
  if (request == FICLONE && IsTemporary(fd)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_ioctl(fd, request, argument);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  static int (*real_linkat)(int, const char*, int, const char*, int);
  if (real_linkat == NULL)
    real_linkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if (strstr(to, ".qdlulir-nuovo") != NULL) {
    errno = EXDEV;
    return -1;
  }
  return real_linkat(from_folder, from, to_folder, to, flags);
}
