/*
 * Tests OfficeFolder, which keeps a published package and its signature in an office folder under
 * a data folder. A DriveSandbox maps Windows paths onto a native temporary tree. Each test calls
 * Ready first, which returns nullopt when the folder can be used. A release is written under
 * PrivateName and then handed to Publish with its signature; its bytes then appear at the current
 * names, and the replaced pair moves to the previous names. Further tests cover the limits on
 * reading a signature, the private download bytes, the download lock and the stall bound read from
 * the environment.
 */
#include "update/office_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::DriveSandbox;
using testing::FakeProcess;
using testing::MakeDirs;
using testing::NativeExists;
using testing::ReadFile;
using testing::WriteFile;

// Returns the entry names of a native folder in sorted order, so comparisons do not depend on the
// order the directory lists them.
std::vector<std::string> Names(const std::string& native_folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(native_folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OfficeFolderTest : public ::testing::Test {
 protected:
  // Only the data folder exists at the start; the office folder inside it is left for the code
  // under test to create.
  void SetUp() override { MakeDirs(box_.Native("dati")); }
  std::string Office(const std::string& name = "") const {
    return box_.Native("dati/qdLuLir-ufficio") + (name.empty() ? "" : "/" + name);
  }

  DriveSandbox box_;
  // Declared after box_, so box_.files_ already exists when office_ is built; the data path is
  // passed with a trailing backslash.
  OfficeFolder office_{box_.files_, box_.Windows("dati") + "\\"};
};

TEST_F(OfficeFolderTest, PublishingKeepsTheCurrentPairAndTheOneBeforeOnly) {
  ASSERT_EQ(office_.Ready(), std::nullopt);
  const std::vector<std::pair<std::string, std::string>> releases = {
      {"pacchetto 1", "firma 1"}, {"pacchetto 2", "firma 2"}, {"pacchetto 3", "firma 3"}};
  for (const auto& [package, signature] : releases) {
    const std::string private_name = office_.PrivateName();
    box_.files_.WriteAll(private_name, package);
    office_.Publish(private_name, signature);
  }
  // After three releases the first pair is gone, the second is the previous pair and the third is
  // current.
  EXPECT_EQ(Names(Office()),
            (std::vector<std::string>{"VUVidedi-precedente.zip", "VUVidedi-precedente.zip.sig",
                                      "VUVidedi.zip", "VUVidedi.zip.sig"}));
  EXPECT_EQ(ReadFile(Office("VUVidedi.zip")), "pacchetto 3");
  EXPECT_EQ(ReadFile(Office("VUVidedi.zip.sig")), "firma 3");
  EXPECT_EQ(ReadFile(Office("VUVidedi-precedente.zip")), "pacchetto 2");
  EXPECT_EQ(ReadFile(Office("VUVidedi-precedente.zip.sig")), "firma 2");
  EXPECT_EQ(office_.ReadSignature(1024), std::optional<std::string>("firma 3"));
}

TEST_F(OfficeFolderTest, APackageWithoutItsSignatureNeverGetsAnotherOnesAsPrevious) {
  // The current package has no signature beside it: the previous pair's
  // signature would no longer be its package's.
  ASSERT_EQ(office_.Ready(), std::nullopt);
  // A current package with no signature beside it, plus a stale previous signature.
  WriteFile(Office("VUVidedi.zip"), "orfano");
  WriteFile(Office("VUVidedi-precedente.zip.sig"), "firma vecchia");
  const std::string private_name = office_.PrivateName();
  box_.files_.WriteAll(private_name, "nuovo");
  office_.Publish(private_name, "firma nuova");
  // The orphan becomes the previous package, but no previous signature is left, because the old
  // one belonged to another package.
  EXPECT_EQ(Names(Office()), (std::vector<std::string>{"VUVidedi-precedente.zip",
                                                       "VUVidedi.zip", "VUVidedi.zip.sig"}));
}

TEST_F(OfficeFolderTest, ALinkAtThePackagesNameIsReplacedNeverWrittenThrough) {
  ASSERT_EQ(office_.Ready(), std::nullopt);
  WriteFile(box_.Native("altrove.zip"), "di qualcun altro");
  // The package name becomes a symbolic link to a file outside the office folder.
  ASSERT_EQ(symlink(box_.Native("altrove.zip").c_str(), Office("VUVidedi.zip").c_str()), 0);
  EXPECT_EQ(office_.PackageEntry(), OfficeEntry::kOther);
  const std::string private_name = office_.PrivateName();
  box_.files_.WriteAll(private_name, "nuovo");
  office_.Publish(private_name, "firma");
  EXPECT_EQ(office_.PackageEntry(), OfficeEntry::kFile);
  EXPECT_EQ(ReadFile(Office("VUVidedi.zip")), "nuovo");
  // Publishing replaced the link itself: the link's target keeps its bytes, and the link is not
  // kept as the previous package.
  EXPECT_EQ(ReadFile(box_.Native("altrove.zip")), "di qualcun altro");
  EXPECT_FALSE(NativeExists(Office("VUVidedi-precedente.zip")));
}

TEST_F(OfficeFolderTest, WhatIsNotAFolderOrNotAFileIsNeverUsed) {
  // A plain file at the office folder's path, and then a link to a folder there, both make Ready
  // fail.
  WriteFile(box_.Native("dati/qdLuLir-ufficio"), "un file");
  EXPECT_NE(office_.Ready(), std::nullopt);
  std::filesystem::remove(Office());
  MakeDirs(box_.Native("altrove"));
  ASSERT_EQ(symlink(box_.Native("altrove").c_str(), Office().c_str()), 0);
  EXPECT_NE(office_.Ready(), std::nullopt);
  std::filesystem::remove(Office());

  ASSERT_EQ(office_.Ready(), std::nullopt);
  EXPECT_EQ(office_.PackageEntry(), OfficeEntry::kMissing);
  // A signature path that is a folder, a FIFO or a file one byte over the 1024-byte limit yields
  // no signature.
  MakeDirs(Office("VUVidedi.zip.sig"));
  EXPECT_EQ(office_.ReadSignature(1024), std::nullopt);
  std::filesystem::remove(Office("VUVidedi.zip.sig"));
  ASSERT_EQ(mkfifo(Office("VUVidedi.zip.sig").c_str(), 0600), 0);
  EXPECT_EQ(office_.ReadSignature(1024), std::nullopt);  // never waits for a writer
  std::filesystem::remove(Office("VUVidedi.zip.sig"));
  WriteFile(Office("VUVidedi.zip.sig"), std::string(1025, 's'));
  EXPECT_EQ(office_.ReadSignature(1024), std::nullopt);
}

TEST_F(OfficeFolderTest, OnlyPrivateFilesCountAsADownloadAndGoWhenLeft) {
  ASSERT_EQ(office_.Ready(), std::nullopt);
  WriteFile(Office("VUVidedi.zip"), std::string(100, 'p'));
  WriteFile(Office("VUVidedi.zip.sig"), "firma");
  WriteFile(Office("VUVidedi-precedente.zip"), std::string(1000, 'v'));
  WriteFile(Office("altro.qdlulir-nuovo"), std::string(7, 'a'));
  EXPECT_EQ(office_.PrivateBytes(), 0u);
  // A partial download sits beside the private name with a .part suffix.
  const std::string growing = office_.PrivateName() + ".part";
  box_.files_.WriteAll(growing, std::string(30, 'x'));
  box_.files_.WriteAll(office_.PrivateName(), std::string(12, 'y'));
  // 30 + 12 = 42: only the two private files count, not the published pair, the previous package
  // or a file with a similar suffix.
  EXPECT_EQ(office_.PrivateBytes(), 42u);
  office_.RemovePrivateFiles();
  EXPECT_EQ(office_.PrivateBytes(), 0u);
  // Removal leaves every other file in place.
  EXPECT_EQ(Names(Office()),
            (std::vector<std::string>{"VUVidedi-precedente.zip", "VUVidedi.zip",
                                      "VUVidedi.zip.sig", "altro.qdlulir-nuovo"}));
}

TEST_F(OfficeFolderTest, OneDownloaderAtATime) {
  ASSERT_EQ(office_.Ready(), std::nullopt);
  std::unique_ptr<FileLock> first = office_.TryLockDownload();
  ASSERT_NE(first, nullptr);
  // While the first lock is held a second attempt gets null; resetting the pointer releases the
  // lock.
  EXPECT_EQ(office_.TryLockDownload(), nullptr);
  first.reset();
  EXPECT_NE(office_.TryLockDownload(), nullptr);
}

TEST(OfficeStallTest, TheVariableOnlyShortensTheBound) {
  // Empty, negative, non-numeric, larger and overflowing values all fall back to the default,
  // while 0 and 1500 are taken as given.
  struct Case {
    const char* value;
    int ms;
  } cases[] = {{"", kDefaultOfficeStallMs},  {"1500", 1500},
               {"0", 0},                     {"90000", kDefaultOfficeStallMs},
               {"-5", kDefaultOfficeStallMs}, {"abc", kDefaultOfficeStallMs},
               {"99999999999", kDefaultOfficeStallMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh fake process for each case, so no variable carries over from the case before.
    FakeProcess environment;
    environment.environment[kOfficeStallVariable] = c.value;
    EXPECT_EQ(OfficeStallMs(environment), c.ms);
  }
}

}  // namespace
}  // namespace qd
