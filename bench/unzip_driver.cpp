// Extracts (or lists, or tests) an archive through vbuzip10, loaded at run
// time as the program loads it (dlopen, or LoadLibrary in the Windows build,
// run under Wine). Used by unzip_bench.sh.
//   unzip_driver LIBRARY ARCHIVE DEST [list|test] [-q] [-t]
// -t (Windows build): prints its user and system CPU seconds and peak KiB.
#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <psapi.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_records.h"

static bool g_quiet = false;

static int32_t OnText(const char* text, uint32_t) {
  if (!g_quiet) std::printf("%s\n", text);
  return 0;
}
static int32_t OnService(const char*, uint32_t) { return 0; }
static int32_t OnOverwrite(const char*) { return kOverwriteDefault; }
static int32_t OnPassword(char*, int32_t, const char*, const char*) { return 1; }
static void OnEntry(uint32_t packed, uint32_t size, int32_t ratio, int32_t month, int32_t day,
                    int32_t year, int32_t hour, int32_t minute, int32_t, const char* path,
                    const char* method, uint32_t crc, int32_t flags) {
  if (!g_quiet) {
    std::printf("%10u %10u %4d%% %-9s %04d-%02d-%02d %02d:%02d %08x %3d %s\n", size, packed, ratio,
                method, year, month, day, hour, minute, crc, flags, path);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LIBRARY ARCHIVE DEST [list|test] [-q]\n", argv[0]);
    return 2;
  }
  bool list = false, test = false, times = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "list") == 0) list = true;
    if (std::strcmp(argv[i], "test") == 0) test = true;
    if (std::strcmp(argv[i], "-q") == 0) g_quiet = true;
    if (std::strcmp(argv[i], "-t") == 0) times = true;
  }
#ifdef _WIN32
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  auto* unzip = reinterpret_cast<WizSingleEntryUnzipFunction*>(
      reinterpret_cast<void*>(GetProcAddress(library, "Wiz_SingleEntryUnzip")));
#else
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto* unzip =
      reinterpret_cast<WizSingleEntryUnzipFunction*>(dlsym(library, "Wiz_SingleEntryUnzip"));
#endif
  if (unzip == nullptr) return 2;
  static UnzipNameList include{}, exclude{};
  include.Names[0] = "";
  exclude.Names[0] = "";
  UnzipOptions options{};
  options.OverwriteExisting = 1;
  options.UseFolderNames = 1;
  options.ListOnly = list ? 1 : 0;
  options.TestZip = test ? 1 : 0;
  options.ArchivePath = argv[2];
  options.DestinationFolder = argv[3];
  UnzipCallbacks callbacks{};
  callbacks.Text = OnText;
  callbacks.Overwrite = OnOverwrite;
  callbacks.Password = OnPassword;
  callbacks.Entry = OnEntry;
  callbacks.Service = OnService;
  int32_t code = unzip(0, &include, 0, &exclude, &options, &callbacks);
#ifdef _WIN32
  // Under Wine the program runs in a process that a timing parent does not
  // wait for: it reports its own CPU time and peak memory.
  if (times) {
    FILETIME created, ended, kernel, user;
    PROCESS_MEMORY_COUNTERS memory{};
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    auto seconds = [](const FILETIME& time) {
      return ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    std::fprintf(stderr, "%.2f %.2f %zu\n", seconds(user), seconds(kernel),
                 static_cast<size_t>(memory.PeakWorkingSetSize / 1024));
  }
#endif
  if (code != 0) std::fprintf(stderr, "result %d\n", code);
  return code == 0 ? 0 : 1;
}
