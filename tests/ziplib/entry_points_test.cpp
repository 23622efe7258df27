// The built shared library, loaded the way the program loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "support_lib/temp_dir.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_records.h"
#include "ziplib_test_support.h"

namespace qd::ziplib::testing {
namespace {

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QDLULIR_BIN_DIR "/vbuzip10.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(Library, ExportsOnlyItsEntryPoints) {
  EXPECT_NE(dlsym(handle_, "Wiz_SingleEntryUnzip"), nullptr);
  EXPECT_NE(dlsym(handle_, "UzpVersion2"), nullptr);
  EXPECT_NE(dlsym(handle_, "Wiz_SingleEntryUnzipWritten"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN2qd6ziplib11ReadArchiveERNS0_12ArchiveInputEPNS0_7ArchiveE"),
            nullptr);
}

TEST_F(Library, VersionRecord) {
  auto* version = reinterpret_cast<UzpVersion2Function*>(dlsym(handle_, "UzpVersion2"));
  ASSERT_NE(version, nullptr);
  UnzipVersionInfo info{};
  info.Length = 64;
  std::memset(info.BetaLevel, ' ', 9);
  std::memset(info.Date, ' ', 19);
  version(&info);
  EXPECT_EQ(info.Length, 64u);
  EXPECT_EQ(info.BetaLevel[0], '\0');  // a release
  EXPECT_NE(std::string(info.ZlibVersion), "");
  EXPECT_EQ(info.Version4[0], 1);
  EXPECT_EQ(info.Version4[1], 0);
  EXPECT_EQ(info.Version4[2], 0);
  EXPECT_EQ(version(nullptr), kUnzipBadRequest);
}

// A request for every entry of `archive` into `out` (both outlive it).
struct WholeArchive {
  WholeArchive(const std::string& archive, const std::string& out) {
    include.Names[0] = "";
    exclude.Names[0] = "";
    options.ArchivePath = archive.c_str();
    options.DestinationFolder = out.c_str();
  }
  UnzipNameList include{};
  UnzipNameList exclude{};
  UnzipOptions options{};
};

int32_t g_entries = 0;
void CountEntry(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                const char*, const char*, uint32_t, int32_t) {
  ++g_entries;
}

TEST_F(Library, ExtractsThroughTheCEntryPoint) {
  auto* unzip =
      reinterpret_cast<WizSingleEntryUnzipFunction*>(dlsym(handle_, "Wiz_SingleEntryUnzip"));
  ASSERT_NE(unzip, nullptr);
  qd::testing::TempDir tmp;
  Python(tmp.Path(), "write_zip('a.zip', [('a.txt', b'alpha'), ('d/b.txt', b'beta')])");
  const std::string archive = tmp.Sub("a.zip"), out = tmp.Sub("out");
  WholeArchive whole(archive, out);
  UnzipNameList& include = whole.include;
  UnzipNameList& exclude = whole.exclude;
  UnzipOptions& options = whole.options;
  UnzipCallbacks callbacks{};  // no callbacks at all is allowed
  EXPECT_EQ(unzip(0, &include, 0, &exclude, &options, &callbacks), kUnzipOk);
  EXPECT_EQ(qd::testing::ReadFile(out + "/b.txt"), "beta");

  options.ListOnly = 1;
  callbacks.Entry = CountEntry;
  g_entries = 0;
  EXPECT_EQ(unzip(0, &include, 0, &exclude, &options, &callbacks), kUnzipOk);
  EXPECT_EQ(g_entries, 2);

  // Malformed requests are refused, never crash.
  EXPECT_EQ(unzip(0, &include, 0, &exclude, nullptr, &callbacks), kUnzipBadRequest);
  EXPECT_EQ(unzip(0, &include, 0, &exclude, &options, nullptr), kUnzipBadRequest);
  EXPECT_EQ(unzip(1024, &include, 0, &exclude, &options, &callbacks), kUnzipBadRequest);
  EXPECT_EQ(unzip(-1, &include, 0, &exclude, &options, &callbacks), kUnzipBadRequest);
  EXPECT_EQ(unzip(1, nullptr, 0, &exclude, &options, &callbacks), kUnzipBadRequest);
  options.ArchivePath = nullptr;
  EXPECT_EQ(unzip(0, &include, 0, &exclude, &options, &callbacks), kUnzipBadRequest);
}

// What the hand-over of the written files saw, by path.
struct HandedOver {
  struct File {
    std::string path;
    std::string bytes;
    int32_t ends = 0;
    int32_t named = -1;
    // What Unnamed found: how often it came, what its handle read, whether
    // that handle could write, whether the file had its name already.
    int32_t unnamed = 0;
    std::string unnamed_bytes;
    bool handle_writes = false;
    bool had_name = false;
    const std::string* folder = nullptr;
  };
  std::map<std::string, File> files;
  std::string folder;  // the destination, to look for the files' names
  std::string refused_path;  // Begin answers null for it
  std::string failing_path;  // Put fails for it
  std::mutex mutex;

  static void* Begin(void* context, const char* path) {
    auto* self = static_cast<HandedOver*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (path == self->refused_path) return nullptr;
    File& file = self->files[path];
    file.path = path;
    file.folder = &self->folder;
    return &file;
  }
  static int32_t Put(void* file, const uint8_t* data, size_t length) {
    auto* taken = static_cast<File*>(file);
    taken->bytes.append(reinterpret_cast<const char*>(data), length);
    return taken->path == "failing.txt" ? 1 : 0;
  }
  static void End(void* file, int32_t named) {
    auto* taken = static_cast<File*>(file);
    ++taken->ends;
    taken->named = named;
  }
  static void Unnamed(void* file, intptr_t handle) {
    auto* taken = static_cast<File*>(file);
    ++taken->unnamed;
    const int fd = static_cast<int>(handle);
    taken->handle_writes = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    taken->had_name = qd::testing::NativeExists(*taken->folder + "/" + taken->path);
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fd, buffer, sizeof buffer, at);
      if (got <= 0) break;
      taken->unnamed_bytes.append(buffer, static_cast<size_t>(got));
      at += got;
    }
  }
};

TEST_F(Library, HandsOverTheBytesOfEachFileItWrites) {
  auto* unzip = reinterpret_cast<WizSingleEntryUnzipWrittenFunction*>(
      dlsym(handle_, "Wiz_SingleEntryUnzipWritten"));
  ASSERT_NE(unzip, nullptr);
  qd::testing::TempDir tmp;
  // Large enough to be decoded in many pieces; b.txt's CRC is wrong in the
  // directory, so it is never named.
  Python(tmp.Path(), R"PY(
import random
big = random.Random(7).randbytes(3 << 20)
write_zip('a.zip', [('big.bin', big), ('d/a.txt', b'alpha' * 1000), ('b.txt', b'beta'),
                    ('skip.txt', b'not wanted'), ('failing.txt', b'refused by the taker')],
          compression=zipfile.ZIP_DEFLATED)
data = open('a.zip', 'rb').read()
pos = central_headers(data)[2]
open('a.zip', 'wb').write(patch(data, pos + 16, '<I', 0x12345678))
open('big.bin', 'wb').write(big)
)PY");
  const std::string archive = tmp.Sub("a.zip"), out = tmp.Sub("out");
  WholeArchive whole(archive, out);
  UnzipNameList& include = whole.include;
  UnzipNameList& exclude = whole.exclude;
  UnzipOptions& options = whole.options;
  options.UseFolderNames = 1;
  UnzipCallbacks callbacks{};
  HandedOver taker;
  taker.refused_path = "skip.txt";
  taker.folder = out;
  UnzipWrittenFiles written{&taker, &HandedOver::Begin, &HandedOver::Put, &HandedOver::End,
                            &HandedOver::Unnamed};
  EXPECT_NE(unzip(0, &include, 0, &exclude, &options, &callbacks, &written), kUnzipOk);

  // Each file written whole and named was handed over once, byte for byte.
  ASSERT_EQ(taker.files.count("big.bin"), 1u);
  EXPECT_EQ(taker.files["big.bin"].bytes, qd::testing::ReadFile(tmp.Sub("big.bin")));
  EXPECT_EQ(qd::testing::ReadFile(out + "/big.bin"), taker.files["big.bin"].bytes);
  EXPECT_EQ(taker.files["d/a.txt"].bytes, qd::testing::ReadFile(out + "/d/a.txt"));
  for (const char* path : {"big.bin", "d/a.txt"}) {
    EXPECT_EQ(taker.files[path].ends, 1) << path;
    EXPECT_EQ(taker.files[path].named, 1) << path;
    // Before its name was given, the finished file was offered through a
    // handle that reads it whole and cannot write.
    EXPECT_EQ(taker.files[path].unnamed, 1) << path;
    EXPECT_EQ(taker.files[path].unnamed_bytes, taker.files[path].bytes) << path;
    EXPECT_FALSE(taker.files[path].handle_writes) << path;
    EXPECT_FALSE(taker.files[path].had_name) << path;
  }
  // One that failed its CRC, or whose bytes the taker refused, ends unnamed
  // and is not on disk.
  for (const char* path : {"b.txt", "failing.txt"}) {
    ASSERT_EQ(taker.files.count(path), 1u) << path;
    EXPECT_EQ(taker.files[path].ends, 1) << path;
    EXPECT_EQ(taker.files[path].named, 0) << path;
    EXPECT_EQ(taker.files[path].unnamed, 0) << path;
    EXPECT_FALSE(qd::testing::NativeExists(out + "/" + path)) << path;
  }
  // One the taker did not want is written all the same.
  EXPECT_EQ(taker.files.count("skip.txt"), 0u);
  EXPECT_EQ(qd::testing::ReadFile(out + "/skip.txt"), "not wanted");

  // A hand-over without its functions is refused, never crashes.
  written.Put = nullptr;
  EXPECT_EQ(unzip(0, &include, 0, &exclude, &options, &callbacks, &written), kUnzipBadRequest);
  // Without one, the request is Wiz_SingleEntryUnzip's.
  EXPECT_NE(unzip(0, &include, 0, &exclude, &options, &callbacks, nullptr), kUnzipBadRequest);
}

}  // namespace
}  // namespace qd::ziplib::testing
