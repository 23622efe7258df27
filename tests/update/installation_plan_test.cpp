#include "update/installation_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/run_error.h"
#include "run/run_state.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::DriveSandbox;
using testing::MakeDirs;
using testing::WriteFile;

std::vector<std::string> Destinations(const std::vector<FileCopy>& copies) {
  std::vector<std::string> to;
  for (const FileCopy& copy : copies) to.push_back(copy.to);
  return to;
}

TEST(InstallationPlanTest, BlankFoldersAreLeftOutAndEachEndsInABackslash) {
  Installations found;
  found.CartelleProg = {"C:\\app", "", "   ", "D:\\altra\\", ""};
  EXPECT_EQ(InstallationFolders(found), (std::vector<std::string>{"C:\\app\\", "D:\\altra\\"}));
  found.CartelleProg = {""};
  EXPECT_TRUE(InstallationFolders(found).empty());
}

// Executables into every folder, in the fixed order whatever the package's
// order, the tool's own under its installed name; then the data files into
// the database folder; anything else left out.
TEST(InstallationPlanTest, EachFileGoesWhereItsKindGoes) {
  const std::vector<PackageFile> files = {
      {"tabelix.dat", 3, 0x3, ""}, {"leggimi.txt", 9, 0x9, ""}, {"RoDudaZu.exe", 4, 0x4, ""},
      {"qdLuLir.exe", 2, 0x2, ""}, {"vuvidedi.exe", 1, 0x1, ""}, {"STRUTOX.DAT", 5, 0x5, ""},
  };
  const InstallationPlan plan =
      MakeInstallationPlan(files, "C:\\QDtemp\\run", {"C:\\a\\", "D:\\b\\"}, "E:\\dati");
  EXPECT_EQ(plan.files, files);
  EXPECT_EQ(plan.source, "C:\\QDtemp\\run");
  EXPECT_EQ(plan.data_folder, "E:\\dati\\");
  EXPECT_EQ(Destinations(plan.executables),
            (std::vector<std::string>{"C:\\a\\VUVidedi.exe", "C:\\a\\_qdLuLir.exe",
                                      "C:\\a\\RoDudaZu.exe", "D:\\b\\VUVidedi.exe",
                                      "D:\\b\\_qdLuLir.exe", "D:\\b\\RoDudaZu.exe"}));
  EXPECT_EQ(Destinations(plan.data_files),
            (std::vector<std::string>{"E:\\dati\\tabelix.dat", "E:\\dati\\STRUTOX.DAT"}));
  ASSERT_EQ(plan.Size(), 8u);
  // The executables are copied from their names in the package's spelling of
  // the tool, the data files from theirs as the package gives them.
  EXPECT_EQ(plan.executables[0].from, "C:\\QDtemp\\run\\VUVidedi.exe");
  EXPECT_EQ(plan.executables[0].file, files[4]);
  EXPECT_EQ(plan.data_files[0].from, "C:\\QDtemp\\run\\tabelix.dat");
  // The log lines, with their two separators; none for the data files.
  EXPECT_EQ(plan.executables[0].log_line,
            "Copia: C:\\QDtemp\\run\\VUVidedi.exe  a C:\\a\\VUVidedi.exe");
  EXPECT_EQ(plan.executables[1].log_line,
            "Copia: C:\\QDtemp\\run\\qdLuLir.exe a C:\\a\\_qdLuLir.exe");
  EXPECT_EQ(plan.data_files[1].log_line, "");
  const std::vector<FileCopy> all = plan.AllCopies();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[5].to, "D:\\b\\RoDudaZu.exe");
  EXPECT_EQ(all[6].to, "E:\\dati\\tabelix.dat");
}

TEST(InstallationPlanTest, AnEmptyPackageOrNoFolderPlansNoExecutable) {
  EXPECT_EQ(MakeInstallationPlan({}, "C:\\r", {"C:\\a\\"}, "C:\\d\\").Size(), 0u);
  const InstallationPlan plan =
      MakeInstallationPlan({{"VUVidedi.exe", 1, 1, ""}, {"STRUTOX.DAT", 1, 1, ""}}, "C:\\r", {}, "C:\\d\\");
  EXPECT_TRUE(plan.executables.empty());
  EXPECT_EQ(Destinations(plan.data_files), std::vector<std::string>{"C:\\d\\STRUTOX.DAT"});
}

// Each setting an installation needs, refused with the setting, its value
// and the cause before anything is replaced.
TEST(InstallationPlanTest, SettingsAreCheckedBeforeTheInstallation) {
  DriveSandbox sandbox;
  MakeDirs(sandbox.Native("dati"));
  WriteFile(sandbox.Native("dati/archivio.mdb"), "db");
  MakeDirs(sandbox.Native("dati/cartella.mdb"));
  const struct {
    const char* what;
    const char* path_db;
    const char* tipo_db;
    const char* nome_db;
    const char* refused;  // the message's start; "" when accepted
  } cases[] = {
      {"complete", "C:\\dati\\", "ACCESS", "archivio.mdb", ""},
      {"without the final backslash", "C:\\dati", "ACCESS2000", "\\archivio.mdb", ""},
      {"blank", "  ", "ACCESS", "archivio.mdb", "Impostazione PATHDB=\"  \""},
      {"relative", "dati\\", "ACCESS", "archivio.mdb", "Impostazione PATHDB=\"dati\\\""},
      {"on the current drive", "\\dati\\", "ACCESS", "archivio.mdb", "Impostazione PATHDB="},
      {"a drive without its separator", "C:dati\\", "ACCESS", "archivio.mdb",
       "Impostazione PATHDB="},
      {"missing folder", "C:\\manca\\", "ACCESS", "archivio.mdb", "Impostazione PATHDB="},
      {"a file, not a folder", "C:\\dati\\archivio.mdb", "ACCESS", "x", "Impostazione PATHDB="},
      {"unknown type", "C:\\dati\\", "ORACLE", "archivio.mdb", "Impostazione TIPODB=\"ORACLE\""},
      {"no database name", "C:\\dati\\", "ACCESS", "", "Impostazione DB=\"\""},
      {"missing database", "C:\\dati\\", "ACCESS", "manca.mdb", "Impostazione DB=\"manca.mdb\""},
      {"a folder named as the database", "C:\\dati\\", "ACCESS", "cartella.mdb",
       "Impostazione DB="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.FileIni = "C:\\app\\qdlulir.ini";
    settings.PathDb = c.path_db;
    settings.TipoDb = c.tipo_db;
    settings.NomeDb = c.nome_db;
    if (*c.refused == '\0') {
      EXPECT_NO_THROW(CheckInstallationSettings(sandbox.files_, settings));
      continue;
    }
    try {
      CheckInstallationSettings(sandbox.files_, settings);
      ADD_FAILURE() << "accepted";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrInvalidSetting) << error.Describe();
      EXPECT_EQ(error.Description().rfind(c.refused, 0), 0u) << error.Description();
      EXPECT_NE(error.Description().find("di C:\\app\\qdlulir.ini non utilizzabile: "),
                std::string::npos)
          << error.Description();
    }
  }
}

// The copies as the installation takes them: every executable of the package
// into each folder in a fixed order (the tool's own under another name),
// then the two data files into the database folder in the package's order
// under their names as given; nothing else, whatever the case of the names.
TEST(InstallationPlanTest, TheCopiesAreTheExecutablesPerFolderThenTheDataFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> package;
    std::vector<std::string> executables;
    std::vector<std::string> data_files;
  } cases[] = {
      {"all three, listed out of order",
       {"RoDudaZu.exe", "TABELIX.DAT", "qdLuLir.exe", "VUVidedi.exe", "leggimi.txt"},
       {"C:\\uno\\VUVidedi.exe", "C:\\uno\\_qdLuLir.exe", "C:\\uno\\RoDudaZu.exe",
        "D:\\due\\VUVidedi.exe", "D:\\due\\_qdLuLir.exe", "D:\\due\\RoDudaZu.exe"},
       {"C:\\dati\\TABELIX.DAT"}},
      {"the main executable only, names in other cases, a data file of another name",
       {"vuvidedi.EXE", "tabelix.dat", "ALTRO.DAT", "Strutox.Dat"},
       {"C:\\uno\\VUVidedi.exe", "D:\\due\\VUVidedi.exe"},
       {"C:\\dati\\tabelix.dat", "C:\\dati\\Strutox.Dat"}},
      {"nothing the installation takes", {"leggimi.txt", "qdLuLir-ritorno.txt"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PackageFile> files;
    for (const std::string& name : c.package) files.push_back({name, name.size(), 7, "h"});
    const InstallationPlan plan =
        MakeInstallationPlan(files, "C:\\run", {"C:\\uno\\", "D:\\due\\"}, "C:\\dati");
    EXPECT_EQ(Destinations(plan.executables), c.executables);
    EXPECT_EQ(Destinations(plan.data_files), c.data_files);
    EXPECT_EQ(plan.Size(), c.executables.size() + c.data_files.size());
    EXPECT_EQ(plan.data_folder, "C:\\dati\\");
    EXPECT_EQ(plan.files, files);
    std::vector<std::string> all = c.executables;
    all.insert(all.end(), c.data_files.begin(), c.data_files.end());
    EXPECT_EQ(Destinations(plan.AllCopies()), all);
  }
}

// Each copy carries its source in the run folder, the log line before it and
// the package's description of the file, which the copy is checked against.
TEST(InstallationPlanTest, EachCopyCarriesItsSourceLogLineAndFile) {
  const PackageFile tool{"QDLULIR.EXE", 5, 0x1234, "abc"};
  const PackageFile data{"TABELIX.DAT", 9, 0x99, "def"};
  const InstallationPlan plan =
      MakeInstallationPlan({tool, data}, "C:\\run", {"C:\\uno\\"}, "\\\\server\\dati\\");
  ASSERT_EQ(plan.executables.size(), 1u);
  EXPECT_EQ(plan.executables[0].from, "C:\\run\\qdLuLir.exe");
  EXPECT_EQ(plan.executables[0].to, "C:\\uno\\_qdLuLir.exe");
  EXPECT_EQ(plan.executables[0].log_line, "Copia: C:\\run\\qdLuLir.exe a C:\\uno\\_qdLuLir.exe");
  EXPECT_EQ(plan.executables[0].file, tool);
  ASSERT_EQ(plan.data_files.size(), 1u);
  EXPECT_EQ(plan.data_files[0].from, "C:\\run\\TABELIX.DAT");
  EXPECT_EQ(plan.data_files[0].to, "\\\\server\\dati\\TABELIX.DAT");
  EXPECT_EQ(plan.data_files[0].log_line, "");
  EXPECT_EQ(plan.data_files[0].file, data);
}

TEST(InstallationPlanTest, TheFoldersFoundLoseTheirBlankEntriesAndEndInABackslash) {
  Installations found;
  found.CartelleProg = {"C:\\uno", "  ", "D:\\due\\", ""};
  EXPECT_EQ(InstallationFolders(found), (std::vector<std::string>{"C:\\uno\\", "D:\\due\\"}));
}

}  // namespace
}  // namespace qd
