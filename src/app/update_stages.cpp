#include "app/update_stages.h"

namespace qd {

UpdateStages::UpdateStages(Backends& backends, Toolkit& toolkit, const Settings& settings,
                           Log& log, RunState& run, std::string_view update_key)
    : unzip_(backends.GetFiles(), backends.GetProcess(), backends.GetLibraryLoader(),
             backends.GetCodePage()),
      database_(backends.GetSqlEngine(), log, settings),
      check_(run.installations, run.animation, log, toolkit, backends.GetFiles(),
             backends.GetDrives(), backends.GetProcess()),
      signature_(backends.GetHttp(), backends.GetSignatures(), update_key),
      download_(run.installations, settings, run.package, run.exit, log, toolkit, backends.GetFiles(),
                backends.GetProcess(), backends.GetClock(), backends.GetHttp(),
                backends.GetVersionInfo(), unzip_, signature_),
      installation_(run.installations, run.package, run.report, settings, log, toolkit,
                    backends.GetFiles(), backends.GetInUseCheck(), database_) {
  const int lock_wait = LockWaitMs(backends.GetProcess());
  download_.SetLockWait(lock_wait);
  installation_.SetLockWait(lock_wait);
}

}  // namespace qd
