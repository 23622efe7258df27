#include "update/installation.h"

#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

constexpr char kPartialSuffix[] = ".qdlulir-nuovo";

constexpr char kLogFa[] = "Fa aggiornamenti ";
constexpr char kLogEseguibili[] = "Copia eseguibili in corso";
constexpr char kLogDat[] = "Copia dat in corso";
constexpr char kLogPathDb[] = "PathDB: ";
constexpr char kLogApertura[] = "Appertura DB per aggiornamento";

}  // namespace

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

  std::vector<std::string> folders;
  for (const std::string& entry : found_.CartelleProg)
    if (!IsBlank(entry)) folders.push_back(WithBackslash(entry));

  for (const std::string& folder : folders)
    if (!ProbeFolder(folder)) return false;

  log_.ScriviLog(kLogEseguibili);
  const std::string& temp = package_.PathTemp;
  for (const std::string& folder : folders) {
    for (const PackageExecutable& executable : kPackageExecutables) {
      const std::string from = JoinPath(temp, executable.name);
      if (!IsPlainFile(files_, from)) continue;
      const std::string to = folder + executable.installed_as;
      log_.ScriviLog("Copia: " + from + executable.separator + to);
      CopyInto(from, to);
    }
  }

  log_.ScriviLog(kLogDat);
  log_.ScriviLog(kLogPathDb + settings_.PathDb);
  std::vector<std::string> data_files;
  auto listing = files_.List(JoinPath(temp, "*.dat"), 0);
  DirEntry entry;
  while (listing->Next(entry)) {
    std::string upper = UCase(entry.name);
    for (const char* data_file : kPackageDataFiles)
      if (upper == data_file) data_files.push_back(entry.name);
  }
  for (const std::string& name : data_files)
    CopyInto(JoinPath(temp, name), JoinPath(settings_.PathDb, name));

  log_.ScriviLog(kLogApertura);
  // The shared connection stays open until the program ends.
  database_.OpenConnection(database_.DBStrConnectLir(settings_.NomeDb), kIsolationChaos);
  database_.VerificaDb_Lirox();
  return true;
}

}  // namespace qd
