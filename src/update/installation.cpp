#include "update/installation.h"

#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/window_pump.h"

namespace qd {
namespace {

constexpr char kPartialSuffix[] = ".qdlulir-nuovo";

constexpr char kLogFa[] = "Fa aggiornamenti ";
constexpr char kLogEseguibili[] = "Copia eseguibili in corso";
constexpr char kLogDat[] = "Copia dat in corso";
constexpr char kLogPathDb[] = "PathDB: ";
constexpr char kLogApertura[] = "Appertura DB per aggiornamento";

bool IsDataFile(const std::string& name) {
  const std::string upper = UCase(name);
  for (const char* data_file : kPackageDataFiles)
    if (upper == data_file) return true;
  return false;
}

}  // namespace

std::vector<std::string> InstallationFolders(const Installations& found) {
  std::vector<std::string> folders;
  for (const std::string& entry : found.CartelleProg)
    if (!IsBlank(entry)) folders.push_back(WithBackslash(entry));
  return folders;
}

bool IsInstalledName(const std::string& name) {
  for (const PackageExecutable& executable : kPackageExecutables)
    if (EqualsIgnoreCase(name, executable.name)) return true;
  return IsDataFile(name);
}

std::vector<std::string> PackageFilesToInstall(Files& files, const std::string& temp) {
  std::vector<std::string> names;
  for (const PackageExecutable& executable : kPackageExecutables)
    if (IsPlainFile(files, JoinPath(temp, executable.name))) names.push_back(executable.name);
  auto listing = files.List(JoinPath(temp, "*.dat"), 0);
  DirEntry entry;
  while (listing->Next(entry))
    if (IsDataFile(entry.name)) names.push_back(entry.name);
  return names;
}

InstallationPlan PlanInstallation(const std::vector<std::string>& names, const std::string& temp,
                                  const std::vector<std::string>& folders,
                                  const std::string& path_db) {
  auto has = [&names](const char* executable) {
    for (const std::string& name : names)
      if (EqualsIgnoreCase(name, executable)) return true;
    return false;
  };
  InstallationPlan plan;
  for (const std::string& folder : folders) {
    for (const PackageExecutable& executable : kPackageExecutables) {
      if (!has(executable.name)) continue;
      const std::string from = JoinPath(temp, executable.name);
      const std::string to = folder + executable.installed_as;
      plan.executables.push_back({from, to, "Copia: " + from + executable.separator + to});
    }
  }
  for (const std::string& name : names)
    if (IsDataFile(name))
      plan.data_files.push_back({JoinPath(temp, name), JoinPath(path_db, name), ""});
  return plan;
}

void Installation::CopyInto(const std::string& from, const std::string& to) {
  const std::string partial = to + kPartialSuffix;
  files_.Copy(from, partial);
  try {
    files_.Rename(partial, to);
  } catch (...) {
    try {
      files_.Delete(partial);
    } catch (const RunError&) {
    }
    throw;
  }
}

void Installation::CopyLive(const std::string& from, const std::string& to) {
  RunWithWindowAlive(toolkit_, [&] { CopyInto(from, to); });
}

// False when the main executable in `folder` (with its "\") is in use.
bool Installation::ProbeFolder(const std::string& folder) {
  const std::string exe = folder + kMainExecutable;
  if (!IsPlainFile(files_, exe)) return true;
  const std::string copy = folder + kProbeCopy;
  CopyInto(exe, copy);
  if (in_use_.InUse(exe)) return false;
  // The probe replaces the executable by its own copy in one rename, which
  // fails where deleting it would (in use: the platform refuses to remove
  // the old file). Unlike a delete followed by a copy back, the executable is
  // never missing, whenever the run is interrupted; "_VUVidedi.exe" holds it
  // all along.
  const std::string restore = exe + kPartialSuffix;
  files_.Copy(copy, restore);
  try {
    files_.Rename(restore, exe);
  } catch (const RunError&) {
    try {
      files_.Delete(restore);
    } catch (const RunError&) {
    }
    return false;
  }
  files_.Delete(copy);
  return true;
}

bool Installation::FaAggiornamenti() {
  log_.ScriviLog(kLogFa);

  const std::vector<std::string> folders = InstallationFolders(found_);
  for (const std::string& folder : folders) {
    bool free = false;
    RunWithWindowAlive(toolkit_, [&] { free = ProbeFolder(folder); });
    if (!free) return false;
  }

  log_.ScriviLog(kLogEseguibili);
  const std::string& temp = package_.PathTemp;
  const InstallationPlan plan =
      PlanInstallation(PackageFilesToInstall(files_, temp), temp, folders, settings_.PathDb);
  for (const FileCopy& copy : plan.executables) {
    log_.ScriviLog(copy.log_line);
    CopyLive(copy.from, copy.to);
  }

  log_.ScriviLog(kLogDat);
  log_.ScriviLog(kLogPathDb + settings_.PathDb);
  for (const FileCopy& copy : plan.data_files) CopyLive(copy.from, copy.to);

  log_.ScriviLog(kLogApertura);
  // The shared connection stays open until the program ends.
  database_.OpenConnection(database_.DBStrConnectLir(settings_.NomeDb), kIsolationChaos);
  database_.VerificaDb_Lirox();
  return true;
}

}  // namespace qd
