// The built shared library, loaded the way the program loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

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

TEST_F(Library, ExportsOnlyItsTwoEntryPoints) {
  EXPECT_NE(dlsym(handle_, "Wiz_SingleEntryUnzip"), nullptr);
  EXPECT_NE(dlsym(handle_, "UzpVersion2"), nullptr);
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
  UnzipNameList include{}, exclude{};
  include.Names[0] = "";
  exclude.Names[0] = "";
  UnzipOptions options{};
  options.ArchivePath = archive.c_str();
  options.DestinationFolder = out.c_str();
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

}  // namespace
}  // namespace qd::ziplib::testing
