// The three real stages of an update run, wired to the platform's services.
#pragma once

#include <string_view>

#include "app/stages.h"
#include "db/database.h"
#include "platform/backends.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "unzip/m_unzip.h"
#include "update/download.h"
#include "update/installation.h"
#include "update/installation_check.h"

namespace qd {

class UpdateStages final : public Stages {
 public:
  // Each stage gets the parts of `run` it fills or reads.
  // `update_key`: the PEM key packages must be signed with; empty: none.
  UpdateStages(Backends& backends, Toolkit& toolkit, const Settings& settings, Log& log,
               RunState& run, std::string_view update_key);

  bool VerificaAmbiente() override { return check_.VerificaAmbiente(); }
  bool ScaricaAggiornamenti() override { return download_.ScaricaAggiornamenti(); }
  bool FaAggiornamenti() override {
    const bool installed = installation_.FaAggiornamenti();
    if (installed) download_.RecordInstallations();
    return installed;
  }

 private:
  UnzipEnvironment unzip_;
  // Holds the shared connection, open from the installation to the end of
  // the program.
  Database database_;
  InstallationCheck check_;
  PackageSignature signature_;
  Download download_;
  Installation installation_;
};

}  // namespace qd
