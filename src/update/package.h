// The update package and the files it installs: the names every stage uses.
// File names are matched without regard to case.
#pragma once

#include <string>

namespace qd {

// The main application's executable: what the package holds, what the lock
// probe tries and the installation replaces.
inline constexpr char kMainExecutable[] = "VUVidedi.exe";
// The same file as the installation check spells it. Names are matched
// without regard to case, so both find it; the spelling shows only where a
// folder can be entered but not listed and the name is tried as it is.
inline constexpr char kMainExecutableSearched[] = "VUVIdedi.exe";
// The package as the server holds it and as the download stores it.
inline constexpr char kPackageFile[] = "VUVidedi.zip";
// The folder under the profile that holds one run folder per run.
inline constexpr char kRunFolderBase[] = "QDtemp";
// The copy of the main executable the lock probe makes beside it.
inline constexpr char kProbeCopy[] = "_VUVidedi.exe";

// The executables the installation copies into every installation folder,
// in this order, each when the package holds it. The tool's own executable
// is installed under another name: it cannot replace itself while it runs.
// The log line says "Copia: <from><sep><to>", where sep has two spaces before
// "a" for the application and the utility and one for the tool.
struct PackageExecutable {
  const char* name;         // in the package
  const char* installed_as; // in the installation folder
  const char* separator;    // of the log line
};
inline constexpr PackageExecutable kPackageExecutables[] = {
    {kMainExecutable, kMainExecutable, "  a "},
    {"qdLuLir.exe", "_qdLuLir.exe", " a "},
    {"RoDudaZu.exe", "RoDudaZu.exe", "  a "},
};

// The entry that declares a deliberate return: a package holding it may take
// an installation back to an older release. Its text is a note for the log.
inline constexpr char kFileRitorno[] = "qdLuLir-ritorno.txt";

// The data files copied into the database folder, in capitals.
inline constexpr const char* kPackageDataFiles[] = {"STRUTOX.DAT", "TABELIX.DAT"};

// True for the name of one of the data files.
bool IsDataFile(const std::string& name);
// True for the name of a package file the installation takes: one of the
// executables or the data files.
bool IsInstalledName(const std::string& name);

}  // namespace qd
