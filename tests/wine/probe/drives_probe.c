/* Waits until the system's list of logical drives holds every drive letter
 * given as its argument ("CDE"), for up to 30 seconds. Under Wine the list is
 * the mount manager's, which starts beside the first process of a fresh Wine
 * server; a test starts this first so that the program it tests finds the
 * drives listed, as on Windows. Exit status 0 once listed, 1 if never. */
#include <windows.h>

#include <ctype.h>
#include <stdio.h>

static int listed(const char* letters) {
  DWORD mask = GetLogicalDrives();
  for (const char* letter = letters; *letter; ++letter) {
    int bit = toupper((unsigned char)*letter) - 'A';
    if (bit < 0 || bit >= 26 || !(mask & (1u << bit))) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  const char* letters = argc > 1 ? argv[1] : "C";
  for (int waited = 0; waited < 30000; waited += 20) {
    if (listed(letters)) return 0;
    Sleep(20);
  }
  /* What the system said last, for the test's message. */
  char strings[256] = {0};
  DWORD length = GetLogicalDriveStringsA(sizeof strings - 1, strings);
  DWORD error = GetLastError();
  for (DWORD i = 0; i + 1 < length; ++i)
    if (strings[i] == '\0') strings[i] = ' ';
  fprintf(stderr, "drives listed: mask %#lx, strings \"%s\" (%lu, error %lu); wanted %s\n",
          (unsigned long)GetLogicalDrives(), strings, (unsigned long)length,
          (unsigned long)error, letters);
  for (const char* letter = letters; *letter; ++letter) {
    char root[] = {*letter, ':', '\\', 0};
    fprintf(stderr, "  %s type %u\n", root, GetDriveTypeA(root));
  }
  return 1;
}
