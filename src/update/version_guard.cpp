/*
 * Decides which installation folders of a plan may receive the package's main executable. With a
 * declared return, every folder stays. Otherwise each folder's installed version is read, only for
 * a plain file, and compared as a number with the offered one. Folders holding a newer version are
 * dropped and reported through left_newer. The plan is rebuilt only when some, but not all,
 * folders are dropped.
 */
#include "update/version_guard.h"

#include <vector>

#include "support/file_version.h"
#include "update/package.h"

namespace qd {
namespace {

constexpr char kLogRitornoDichiarato[] = "Ritorno dichiarato dal pacchetto (";
constexpr char kLogVersioneNonConfrontabile[] = "Versioni non confrontabili: ";
constexpr char kLogInstallazionePiuRecente[] = "Installazione più recente del pacchetto, lasciata com'è: ";

}  // namespace

std::optional<FixedFileVersion> VersionGuard::InstalledVersion(const std::string& path) {
  // A path that IsPlainFile rejects gives nothing, without its version being queried.
  if (!IsPlainFile(files_, path)) return std::nullopt;
  return versions_.Query(path);
}

bool VersionGuard::Apply(InstallationPlan& plan, const std::optional<std::string>& declared_return,
                         const std::optional<FixedFileVersion>& offered_version,
                         std::vector<std::string>* left_newer) {
  const std::string package_exe = JoinPath(plan.source, kMainExecutable);
  if (declared_return) {
    std::string line = kLogRitornoDichiarato;
    line += kFileRitorno;
    line += "): ";
    log_.ScriviLog(line + *declared_return);
    // A declared return skips every comparison: the plan stays as it is, and the result only says
    // whether it names any folder.
    return !plan.folders.empty();
  }
  const std::optional<uint64_t> offered = VersionNumber(offered_version);
  std::vector<std::string> kept;
  for (const std::string& folder : plan.folders) {
    const std::string installed_exe = folder + kMainExecutable;
    const std::optional<FixedFileVersion> installed_version = InstalledVersion(installed_exe);
    const std::optional<uint64_t> installed = VersionNumber(installed_version);
    if (!installed || !offered) {
      // Nothing to compare: a folder without the program, or a program
      // without a version, takes the package as before. Said when one side
      // has a version and the other has none; programs that carry none at
      // all have nothing to say.
      if (IsPlainFile(files_, installed_exe) && (installed || offered))
        log_.ScriviLog(kLogVersioneNonConfrontabile + (offered ? installed_exe : package_exe) +
                       " senza versione");
      kept.push_back(folder);
      continue;
    }
    // Only strictly greater drops a folder: installed 5 against offered 4 drops it, while 4
    // against 4 falls through and stays.
    if (*installed > *offered) {
      log_.ScriviLog(kLogInstallazionePiuRecente + folder + " (installata " +
                     VersionText(installed_version) + ", pacchetto " +
                     VersionText(offered_version) + ")");
      if (left_newer) left_newer->push_back(folder);
      continue;
    }
    kept.push_back(folder);
  }
  // Nothing dropped leaves the plan untouched; an empty plan still yields false.
  if (kept.size() == plan.folders.size()) return !kept.empty();
  // Every folder dropped: the plan is not narrowed, and the false return alone stops the
  // installation.
  if (kept.empty()) return false;
  // Rebuilt from the kept folders with the same files, source and data folder; the version is
  // copied afterwards because these arguments do not carry it.
  InstallationPlan narrowed = MakeInstallationPlan(plan.files, plan.source, kept, plan.data_folder);
  narrowed.version = plan.version;
  plan = std::move(narrowed);
  return true;
}

}  // namespace qd
