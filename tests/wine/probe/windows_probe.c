/* Answers profile and file-version queries with the system's own functions
 * (kernel32's GetPrivateProfileStringA, version.dll), for the comparison
 * with our POSIX readers. Cross-built and run under Wine.
 *
 * Input, one query per line, fields separated by tabs, texts in hex behind
 * an "x" (so that an empty text is still a field):
 *   P <file> <section> <key>     GetPrivateProfileStringA, default "NotFound", size 256
 *   V <file>                     GetFileVersionInfoSizeA/GetFileVersionInfoA/VerQueryValueA
 *   W <file> <section> <key> <value>   WritePrivateProfileStringA
 *   H <file>                     opens the file for reading, sharing reading only, as a
 *                                running program holds its executable, and keeps it open
 *                                until the next line (or the end) of the input
 *   R <file>                     the same, sharing reading, writing and deleting, as a
 *                                reader holds a file it reads (another run comparing it,
 *                                a virus scanner)
 *   A <file>                     tries to change the file as another process would: open
 *                                it for writing, then move it aside to <file>.altro and back
 * Output, one line per query:
 *   P <count> <value in hex>
 *   V <size> <dwFileVersionMS> <dwFileVersionLS>   (size 0: no version; "V -" when the
 *                                                    root record is missing or unsigned)
 *   W <result: 1 written, 0 failed>
 *   H 0 (held) or H <GetLastError value>, for H and R alike
 *   A <write: 0 or GetLastError value> <move: 0 or GetLastError value> */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes "x" + hex text in place; returns the field (NUL-terminated). */
static char* Unhex(char* text) {
  size_t out = 0;
  if (*text == 'x') ++text;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    text[out++] = (char)(high * 16 + low);
  }
  text[out] = '\0';
  return text;
}

static void PrintHex(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) printf("%02x", (unsigned char)data[i]);
}

static void Version(const char* file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    printf("V 0 0 0\n");
    return;
  }
  unsigned char* block = calloc(size + 1, 1);
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!block || !GetFileVersionInfoA(file, 0, size, block) ||
      !VerQueryValueA(block, "\\", (void**)&fixed, &length) || !fixed ||
      length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
    printf("V -\n");
  } else {
    printf("V %lu %lu %lu\n", (unsigned long)size, (unsigned long)fixed->dwFileVersionMS,
           (unsigned long)fixed->dwFileVersionLS);
  }
  free(block);
}

int main(void) {
  static char line[1 << 16];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    char* fields[5] = {0};
    int count = 0;
    for (char* field = strtok(line, "\t"); field && count < 5; field = strtok(NULL, "\t"))
      fields[count++] = field;
    if (count == 4 && strcmp(fields[0], "P") == 0) {
      char buffer[256];
      memset(buffer, 0, sizeof buffer);
      char* file = Unhex(fields[1]);
      char* section = Unhex(fields[2]);
      char* key = Unhex(fields[3]);
      DWORD copied = GetPrivateProfileStringA(section, key, "NotFound", buffer, 256, file);
      printf("P %lu ", (unsigned long)copied);
      PrintHex(buffer, copied < 256 ? copied : 255);
      printf("\n");
    } else if (count == 5 && strcmp(fields[0], "W") == 0) {
      char* file = Unhex(fields[1]);
      char* section = Unhex(fields[2]);
      char* key = Unhex(fields[3]);
      char* value = Unhex(fields[4]);
      printf("W %d\n", WritePrivateProfileStringA(section, key, value, file) ? 1 : 0);
    } else if (count == 2 && strcmp(fields[0], "V") == 0) {
      Version(Unhex(fields[1]));
    } else if (count == 2 && strcmp(fields[0], "A") == 0) {
      char* file = Unhex(fields[1]);
      HANDLE handle = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
      const unsigned long write = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0ul;
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      char aside[MAX_PATH + 8];
      snprintf(aside, sizeof aside, "%s.altro", file);
      unsigned long move = 0;
      if (MoveFileA(file, aside))
        MoveFileA(aside, file);
      else
        move = GetLastError();
      printf("A %lu %lu\n", write, move);
    } else if (count == 2 && (strcmp(fields[0], "H") == 0 || strcmp(fields[0], "R") == 0)) {
      const DWORD sharing = fields[0][0] == 'H'
                                ? FILE_SHARE_READ
                                : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      HANDLE file = CreateFileA(Unhex(fields[1]), GENERIC_READ, sharing, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
      printf("H %lu\n", file == INVALID_HANDLE_VALUE ? (unsigned long)GetLastError() : 0ul);
      fflush(stdout);
      if (file != INVALID_HANDLE_VALUE) {
        char rest[16];
        if (!fgets(rest, sizeof rest, stdin)) rest[0] = '\0';
        CloseHandle(file);
      }
      continue;
    } else {
      printf("?\n");
    }
    fflush(stdout);
  }
  return 0;
}
