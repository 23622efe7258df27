/*
 * Helpers that turn the package's file list and the settings into the run's installation plan.
 * InstallationFolders gives the clean folder list that MakeInstallationPlan takes, and
 * MakeInstallationPlan builds the copies without touching the disk. CheckInstallationSettings is
 * the one function here that reads the disk: it checks the database settings and throws at the
 * first one that fails. DifferenceFromUnpacked and AllCopies serve the later steps that compare
 * and copy.
 */
#include "update/installation_plan.h"

#include <cctype>

#include "db/database.h"
#include "platform/files.h"
#include "platform/run_error.h"
#include "platform/text.h"
#include "update/package.h"

namespace qd {
namespace {

// Both slash forms count, so "C:/dati" is as complete as "C:\dati".
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "X:\..." or "\\server\share...": a path that names its drive or share.
// Relative paths, "\dati" on the current drive and native "/..." are not.
bool IsCompletePath(const std::string& path) {
  // Drive form: letter, colon, separator. "C:dati", which is relative to that drive's current
  // folder, fails because path[2] is not a separator.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      IsSeparator(path[2]))
    return true;
  // Network form: exactly two backslashes and then a name, as in "\\srv\share". A third separator,
  // as in "\\\x", is refused, and so is "//srv" because only backslashes are tested here.
  return path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && !IsSeparator(path[2]);
}

}  // namespace

std::string DifferenceFromUnpacked(const std::optional<PackageFile>& digest,
                                   const PackageFile& file) {
  if (!digest) return "non c'è più";
  // Only size and SHA-256 are compared; the CRC plays no part in this test.
  if (digest->size != file.size || digest->sha256 != file.sha256)
    return "diverso da quello estratto dal pacchetto (" + std::to_string(digest->size) +
           " byte, SHA-256 " + digest->sha256 + "; estratto " + std::to_string(file.size) +
           " byte, SHA-256 " + file.sha256 + ")";
  return "";
}

// Copies by value: executables in plan order, then data files.
std::vector<FileCopy> InstallationPlan::AllCopies() const {
  std::vector<FileCopy> copies = executables;
  copies.insert(copies.end(), data_files.begin(), data_files.end());
  return copies;
}

// Keeps CartelleProg's order; blank entries, such as the empty one that ends the list, are
// dropped.
std::vector<std::string> InstallationFolders(const Installations& found) {
  std::vector<std::string> folders;
  for (const std::string& entry : found.CartelleProg)
    if (!IsBlank(entry)) folders.push_back(WithBackslash(entry));
  return folders;
}

InstallationPlan MakeInstallationPlan(const std::vector<PackageFile>& files,
                                      const std::string& source,
                                      const std::vector<std::string>& folders,
                                      const std::string& path_db) {
  InstallationPlan plan;
  plan.files = files;
  plan.source = source;
  plan.folders = folders;
  plan.data_folder = WithBackslash(path_db);
  // Returns the first case-insensitive match, or null when the package lacks that executable; the
  // pointer is into `files`, and *file is copied into the FileCopy.
  auto file_named = [&files](const char* name) -> const PackageFile* {
    for (const PackageFile& file : files)
      if (EqualsIgnoreCase(file.name, name)) return &file;
    return nullptr;
  };
  // Folders outer, executables inner. With two folders and three executables in the package, that
  // gives six copies, all of folder one's before folder two's.
  for (const std::string& folder : folders) {
    for (const PackageExecutable& executable : kPackageExecutables) {
      const PackageFile* file = file_named(executable.name);
      if (!file) continue;
      const std::string from = JoinPath(source, executable.name);
      const std::string to = folder + executable.installed_as;
      plan.executables.push_back({from, to, "Copia: " + from + executable.separator + to, *file});
    }
  }
  // Data files go once into the single database folder, whatever the number of installation
  // folders. An empty plan.folders still yields them.
  for (const PackageFile& file : files)
    if (IsDataFile(file.name))
      // One separator, also when PATHDB ends in one.
      plan.data_files.push_back({JoinPath(source, file.name), plan.data_folder + file.name, "", file});
  return plan;
}

void CheckInstallationSettings(Files& files, const Settings& settings) {
  // Always throws; the message names the key, the value as written, the ini file and the cause.
  auto refuse = [&settings](const char* key, const std::string& value, const std::string& why) {
    throw RunError(kErrInvalidSetting, "Impostazione " + std::string(key) + "=\"" + value +
                                          "\" di " + settings.FileIni +
                                          " non utilizzabile: " + why);
  };
  const std::string& path_db = settings.PathDb;
  if (IsBlank(path_db)) refuse("PATHDB", path_db, "manca la cartella del database");
  if (!IsCompletePath(path_db))
    refuse("PATHDB", path_db, "non è un percorso completo con l'unità (ad esempio C:\\dati\\)");
  // Missing attributes mean the path does not exist; a path that exists but is a file is refused
  // as well.
  auto folder = files.Attributes(path_db);
  if (!folder || (*folder & kAttrDirectory) == 0)
    refuse("PATHDB", path_db, "la cartella non esiste");
  if (!Database::KnowsType(settings.TipoDb))
    refuse("TIPODB", settings.TipoDb, "tipo di database non gestito (ammessi ACCESS e ACCESS2000)");
  if (settings.NomeDb.empty()) refuse("DB", settings.NomeDb, "manca il nome del database");
  // The connection string joins the two as they stand.
  const std::string database = path_db + settings.NomeDb;
  // The joined path must exist and be a file, not a folder.
  auto file = files.Attributes(database);
  if (!file || (*file & kAttrDirectory) != 0)
    refuse("DB", settings.NomeDb, "il database " + database + " non esiste");
}

}  // namespace qd
