#include "update/version_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::DriveSandbox;
using testing::MemoryLog;
using testing::WriteFile;

// "a.b.c.d" as the version functions give it; nothing for "".
std::optional<FixedFileVersion> Parsed(const std::string& text) {
  if (text.empty()) return std::nullopt;
  unsigned part[4] = {};
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  return FixedFileVersion{92, (part[0] << 16) | part[1], (part[2] << 16) | part[3]};
}

// Versions by path, "" for an executable without one.
class TableVersions final : public VersionInfo {
 public:
  std::map<std::string, std::string> by_path;
  std::optional<FixedFileVersion> Query(const std::string& path) override {
    auto found = by_path.find(path);
    if (found == by_path.end()) return std::nullopt;
    return Parsed(found->second);
  }
};

// The package's executable in C:\run, installation folders C:\<name>\.
class Bench {
 public:
  // The package's executable with `version` ("" for none), as it was
  // hashed, and the same at its name in the run folder.
  void Package(const std::string& version) {
    Executable("run", version);
    offered = Parsed(version);
  }
  // The folder C:\`folder`\ holding the executable with `version` ("" for
  // none); without the executable for nullopt.
  void Executable(const std::string& folder, const std::optional<std::string>& version) {
    testing::MakeDirs(sandbox.Native(folder));
    if (!version) return;
    WriteFile(sandbox.Native(folder + "/VUVidedi.exe"), "MZ");
    versions.by_path["C:\\" + folder + "\\VUVidedi.exe"] = *version;
  }
  static InstallationPlan Plan(const std::vector<std::string>& folders) {
    std::vector<std::string> paths;
    for (const std::string& folder : folders) paths.push_back("C:\\" + folder + "\\");
    InstallationPlan plan = MakeInstallationPlan(
        {{"VUVidedi.exe", 2, 0x1234, ""}, {"STRUTOX.DAT", 1, 0x5, ""}}, "C:\\run", paths, "C:\\dati\\");
    plan.version = "1.2.0.11";
    return plan;
  }

  DriveSandbox sandbox;
  std::optional<FixedFileVersion> offered;
  TableVersions versions;
  MemoryLog log;
  VersionGuard guard{sandbox.files_, versions, log};
};

// One installation folder against the package: only a newer release stays
// as it is; what cannot be compared takes the package, said where one side
// has a version.
TEST(VersionGuardTest, OnlyANewerInstallationIsLeftOut) {
  const struct {
    const char* what;
    std::string package;
    std::optional<std::string> installed;
    bool kept;
    std::string log;  // "" for none
  } cases[] = {
      {"older", "1.2.0.11", "1.2.0.10", true, ""},
      {"equal (a rebuild)", "1.2.0.11", "1.2.0.11", true, ""},
      {"newer in the last part", "1.2.0.11", "1.2.0.12", false,
       "Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
       "(installata 1.2.0.12, pacchetto 1.2.0.11)"},
      {"newer in the first part only", "1.65535.65535.65535", "2.0.0.0", false,
       "Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
       "(installata 2.0.0.0, pacchetto 1.65535.65535.65535)"},
      {"older in the first part, newer after it", "2.0.0.0", "1.65535.65535.65535", true, ""},
      {"no program installed", "1.2.0.11", std::nullopt, true, ""},
      {"installed without a version", "1.2.0.11", "", true,
       "Versioni non confrontabili: C:\\app\\VUVidedi.exe senza versione"},
      {"package without a version", "", "1.2.0.11", true,
       "Versioni non confrontabili: C:\\run\\VUVidedi.exe senza versione"},
      {"neither has a version", "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    bench.Package(c.package);
    bench.Executable("app", c.installed);
    InstallationPlan plan = Bench::Plan({"app"});
    const InstallationPlan before = plan;
    EXPECT_EQ(bench.guard.Apply(plan, std::nullopt, bench.offered), c.kept);
    // Nothing is narrowed when the one folder stays, nor when none is left.
    EXPECT_EQ(plan.folders, before.folders);
    EXPECT_EQ(plan.Size(), before.Size());
    EXPECT_EQ(bench.log.lines,
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// Of several folders only the newer ones are left out: the plan is made
// again for the others, its files and version kept.
TEST(VersionGuardTest, ThePlanIsNarrowedToTheFoldersThatMayTakeThePackage) {
  Bench bench;
  bench.Package("1.2.0.11");
  bench.Executable("uno", "1.2.0.10");
  bench.Executable("due", "1.3.0.0");
  bench.Executable("tre", std::nullopt);
  InstallationPlan plan = Bench::Plan({"uno", "due", "tre"});
  const InstallationPlan before = plan;
  std::vector<std::string> left_newer;
  ASSERT_TRUE(bench.guard.Apply(plan, std::nullopt, bench.offered, &left_newer));
  EXPECT_EQ(left_newer, std::vector<std::string>{"C:\\due\\"});
  EXPECT_EQ(plan.folders, (std::vector<std::string>{"C:\\uno\\", "C:\\tre\\"}));
  ASSERT_EQ(plan.executables.size(), 2u);
  EXPECT_EQ(plan.executables[0].to, "C:\\uno\\VUVidedi.exe");
  EXPECT_EQ(plan.executables[1].to, "C:\\tre\\VUVidedi.exe");
  EXPECT_EQ(plan.data_files.size(), before.data_files.size());
  EXPECT_EQ(plan.data_folder, before.data_folder);
  EXPECT_EQ(plan.files, before.files);
  EXPECT_EQ(plan.version, "1.2.0.11");
  ASSERT_EQ(bench.log.lines.size(), 1u);
  EXPECT_NE(bench.log.lines[0].find("C:\\due\\ (installata 1.3.0.0"), std::string::npos);
}

// A package that declares its return takes every folder back, newer or not,
// and says so; still nothing is installed without a folder.
TEST(VersionGuardTest, ADeclaredReturnKeepsEveryFolder) {
  Bench bench;
  bench.Package("1.0.0.0");
  bench.Executable("app", "2.0.0.0");
  InstallationPlan plan = Bench::Plan({"app"});
  EXPECT_TRUE(bench.guard.Apply(plan, std::string("ritorno alla 1.0 per un errore"), bench.offered));
  EXPECT_EQ(plan.folders, std::vector<std::string>{"C:\\app\\"});
  EXPECT_EQ(bench.log.lines, std::vector<std::string>{
                                 "Ritorno dichiarato dal pacchetto (qdLuLir-ritorno.txt): "
                                 "ritorno alla 1.0 per un errore"});

  InstallationPlan none = Bench::Plan({});
  EXPECT_FALSE(bench.guard.Apply(none, std::string("nota"), bench.offered));
  EXPECT_FALSE(bench.guard.Apply(none, std::nullopt, bench.offered));
}

// The package's release is the one read from the bytes that were hashed:
// whatever lies at the package executable's name by the time the guard looks
// (a copy patched to a higher release, put there after the hashing) is never
// read.
TEST(VersionGuardTest, TheOfferedReleaseIsTheHashedOneNeverTheFileAtItsName) {
  const struct {
    const char* what;
    std::optional<std::string> hashed;  // nullopt: hashed bytes without a version
    std::string at_name;
    bool kept;
  } cases[] = {
      {"older hashed, newer at the name", "1.2.0.10", "9.9.9.9", false},
      {"no version hashed, one at the name", std::nullopt, "9.9.9.9", true},
      {"newer hashed, older at the name", "1.2.0.12", "1.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    bench.Package(c.at_name);
    bench.offered = c.hashed ? Parsed(*c.hashed) : std::nullopt;
    bench.Executable("app", "1.2.0.11");
    InstallationPlan plan = Bench::Plan({"app"});
    EXPECT_EQ(bench.guard.Apply(plan, std::nullopt, bench.offered), c.kept);
    for (const std::string& line : bench.log.lines)
      EXPECT_EQ(line.find("9.9.9.9"), std::string::npos) << line;
    if (!c.kept) {
      EXPECT_EQ(bench.log.lines, std::vector<std::string>{
                                     "Installazione più recente del pacchetto, lasciata com'è: "
                                     "C:\\app\\ (installata 1.2.0.11, pacchetto 1.2.0.10)"});
    }
  }
}

}  // namespace
}  // namespace qd
