#include "app/update_stages.h"

namespace qd {

UpdateStages::UpdateStages(Backends& backends, Toolkit& toolkit, const Settings& settings,
                           Log& log, RunState& run, std::string_view update_key)
    : found_(run.installations),
      unzip_(backends.GetFiles(), backends.GetProcess(), backends.GetLibraryLoader(),
             backends.GetCodePage()),
      database_(backends.GetSqlEngine(), log, settings),
      folder_(backends.GetFiles(), toolkit, log),
      records_(backends.GetFiles(), log, settings),
      check_(run.installations, run.animation, log, toolkit, backends.GetFiles(),
             backends.GetDrives(), backends.GetProcess()),
      signature_(backends.GetHttp(), backends.GetSignatures(), update_key),
      download_(settings, run.exit, log, toolkit, backends.GetFiles(), backends.GetProcess(),
                backends.GetClock(), backends.GetHttp(), backends.GetVersionInfo(), unzip_,
                signature_, folder_, records_),
      installation_(settings, log, toolkit, backends.GetFiles(), backends.GetInUseCheck(),
                    database_, records_, backends.GetSignatures(), run.exit, run.animation) {
  download_.SetLockWait(LockWaitMs(backends.GetProcess(), kDefaultBaseLockWaitMs));
  installation_.SetLockWait(LockWaitMs(backends.GetProcess()));
  download_.WaitBeforeUnpacking(&installation_.Folders());
}

DownloadResult UpdateStages::ScaricaAggiornamenti(const Installations& found) {
  struct ReleaseUnlessObtained {
    FolderWait& wait;
    bool obtained = false;
    ~ReleaseUnlessObtained() {
      if (!obtained) wait.Release();
    }
  } release{installation_.Folders()};
  DownloadResult result = download_.ScaricaAggiornamenti(found);
  release.obtained = result.kind == DownloadResult::Kind::kObtained;
  return result;
}

const Installations& UpdateStages::VerificaAmbiente() {
  check_.VerificaAmbiente();
  return found_;
}

}  // namespace qd
