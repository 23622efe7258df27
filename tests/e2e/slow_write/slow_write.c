/* Loaded with LD_PRELOAD into the tool: write() on the tool's temporary files
 * (names holding ".qdlulir-nuovo", and the probe's "_VUVidedi.exe") goes at
 * the pace of a slow network share, in small pieces, so that runs working in
 * the same folder at once overlap in the middle of their writes. Every other
 * write goes straight through.
 *
 *   QDLULIR_SLOW_WRITE_BPS   bytes per second (default 524288)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 4096 };

static ssize_t (*real_write)(int, const void*, size_t);
static long bytes_per_second;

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

ssize_t write(int fd, const void* data, size_t size) {
  if (real_write == NULL) {
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* rate = getenv("QDLULIR_SLOW_WRITE_BPS");
    bytes_per_second = rate != NULL && atol(rate) > 0 ? atol(rate) : 524288;
  }
  if (size == 0 || !IsTemporary(fd)) return real_write(fd, data, size);
  /* A short write: the caller writes the rest, as it must on any file. */
  if (size > kPiece) size = kPiece;
  long nanoseconds = (long)((double)size * 1e9 / (double)bytes_per_second);
  struct timespec pause = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  nanosleep(&pause, NULL);
  return real_write(fd, data, size);
}
