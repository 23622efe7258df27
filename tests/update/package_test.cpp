#include "update/package.h"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

// Which of a package's entries the installation takes: names matched without
// regard to case, the names in the package (never the names installed as).
TEST(PackageTest, InstalledNamesAndDataFiles) {
  const struct {
    const char* name;
    bool installed;
    bool data;
  } cases[] = {
      {"VUVidedi.exe", true, false},
      {"vuvidedi.EXE", true, false},
      {"VUVIdedi.exe", true, false},  // as the installation check spells it
      {"qdLuLir.exe", true, false},
      {"RoDudaZu.exe", true, false},
      {"STRUTOX.DAT", true, true},
      {"tabelix.dat", true, true},
      {"_qdLuLir.exe", false, false},  // the tool's name once installed, not a package entry
      {"_VUVidedi.exe", false, false},
      {"qdLuLir-ritorno.txt", false, false},
      {"STRUTOX.DAT.bak", false, false},
      {"dati/STRUTOX.DAT", false, false},
      {"STRUTOX", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsInstalledName(c.name), c.installed);
    EXPECT_EQ(IsDataFile(c.name), c.data);
  }
}

}  // namespace
}  // namespace qd
