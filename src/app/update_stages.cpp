#include "app/update_stages.h"

namespace qd {

UpdateStages::UpdateStages(Form1& form, Backends& backends, Toolkit& toolkit)
    : unzip_(backends.GetFiles(), backends.GetProcess()),
      engine_(CreateOdbcEngine(backends.GetFiles())),
      database_(*engine_, form.RunLogger(), form.GetSettings()),
      check_(form.State(), form.RunLogger(), toolkit, backends.GetFiles(), backends.GetDrives(),
             backends.GetProcess()),
      download_(form.State(), form.RunLogger(), toolkit, backends.GetFiles(),
                backends.GetProcess(), backends.GetClock(), backends.GetHttp(),
                backends.GetVersionInfo(), unzip_),
      installation_(form.State(), form.GetSettings(), form.RunLogger(), backends.GetFiles(),
                    backends.GetInUseCheck(), database_) {}

}  // namespace qd
