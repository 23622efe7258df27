/*
 * Builds the real stages from the platform backends and forwards each stage call to the member
 * that does it. Members are constructed in declaration order, so unzip_, folder_ and signature_
 * exist before download_ receives them, and database_ exists before installation_; reordering the
 * declarations would hand over objects not yet constructed.
 */
#include "app/update_stages.h"

#include "update/install_journal.h"
#include "update/installation_plan.h"

namespace qd {

UpdateStages::UpdateStages(Backends& backends, const RunContext& run,
                           std::string_view update_key)
    : found_(run.state.installations),
      files_(backends.GetFiles()),
      run_(run),
      unzip_(backends.GetFiles(), backends.GetProcess(), backends.GetLibraryLoader(),
             backends.GetCodePage()),
      database_(backends.GetSqlEngine(), run.log, run.settings),
      folder_(backends.GetFiles(), run.toolkit, run.log),
      check_(run.state.installations, run.state.animation, run.log, run.toolkit,
             backends.GetFiles(), backends.GetDrives(), backends.GetProcess()),
      signature_(backends.GetHttp(), backends.GetSignatures(), update_key),
      download_(run,
                DownloadTools{backends.GetProcess(), backends.GetClock(), backends.GetHttp(),
                              backends.GetVersionInfo(), unzip_, signature_},
                folder_),
      installation_(run, backends.GetInUseCheck(), database_, backends.GetSignatures()) {}

// found_ refers to the run state's installations, the same object check_ fills, so the recovery
// below sees the folders just found.
const Installations& UpdateStages::VerificaAmbiente() {
  check_.VerificaAmbiente();
  // An installation a killed run left half done is brought back first,
  // whether or not the server answers later.
  RecoverAtStart(files_, run_.log, InstallationFolders(found_), run_.settings.PathDb);
  return found_;
}

}  // namespace qd
