#include "app/update_stages.h"

namespace qd {

UpdateStages::UpdateStages(Backends& backends, const RunContext& run,
                           std::string_view update_key)
    : found_(run.state.installations),
      unzip_(backends.GetFiles(), backends.GetProcess(), backends.GetLibraryLoader(),
             backends.GetCodePage()),
      database_(backends.GetSqlEngine(), run.log, run.settings),
      folder_(backends.GetFiles(), run.toolkit, run.log),
      records_(backends.GetFiles(), run.log, run.settings),
      check_(run.state.installations, run.state.animation, run.log, run.toolkit,
             backends.GetFiles(), backends.GetDrives(), backends.GetProcess()),
      signature_(backends.GetHttp(), backends.GetSignatures(), update_key),
      download_(run,
                DownloadTools{backends.GetProcess(), backends.GetClock(), backends.GetHttp(),
                              backends.GetVersionInfo(), unzip_, signature_},
                folder_, records_),
      installation_(run, backends.GetInUseCheck(), database_, records_,
                    backends.GetSignatures()) {}

const Installations& UpdateStages::VerificaAmbiente() {
  check_.VerificaAmbiente();
  return found_;
}

}  // namespace qd
