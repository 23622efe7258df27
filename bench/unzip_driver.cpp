// Extracts (or lists, or tests) an archive through vbuzip10, loaded with
// dlopen as the program loads it. Used by unzip_bench.sh.
//   unzip_driver LIBRARY ARCHIVE DEST [list|test] [-q]
#include <dlfcn.h>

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
  bool list = false, test = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "list") == 0) list = true;
    if (std::strcmp(argv[i], "test") == 0) test = true;
    if (std::strcmp(argv[i], "-q") == 0) g_quiet = true;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto* unzip =
      reinterpret_cast<WizSingleEntryUnzipFunction*>(dlsym(library, "Wiz_SingleEntryUnzip"));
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
  if (code != 0) std::fprintf(stderr, "result %d\n", code);
  return code == 0 ? 0 : 1;
}
