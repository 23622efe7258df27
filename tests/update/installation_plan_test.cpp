#include "update/installation_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run_state.h"

namespace qd {
namespace {

std::vector<std::string> Destinations(const std::vector<FileCopy>& copies) {
  std::vector<std::string> to;
  for (const FileCopy& copy : copies) to.push_back(copy.to);
  return to;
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
