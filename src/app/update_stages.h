// The three real stages of an update run, wired to the platform's services.
#pragma once

#include <memory>

#include "app/form1.h"
#include "app/stages.h"
#include "db/database.h"
#include "platform/backends.h"
#include "platform/odbc.h"
#include "unzip/m_unzip.h"
#include "update/download.h"
#include "update/installation.h"
#include "update/installation_check.h"

namespace qd {

class UpdateStages final : public Stages {
 public:
  // `form` provides the window state, the settings and the run log.
  UpdateStages(Form1& form, Backends& backends, Toolkit& toolkit);

  bool VerificaAmbiente() override { return check_.VerificaAmbiente(); }
  bool ScaricaAggiornamenti() override { return download_.ScaricaAggiornamenti(); }
  bool FaAggiornamenti() override { return installation_.FaAggiornamenti(); }

 private:
  UnzipEnvironment unzip_;
  std::unique_ptr<SqlEngine> engine_;
  // Holds the shared connection, open from the installation to the end of
  // the program.
  Database database_;
  InstallationCheck check_;
  Download download_;
  Installation installation_;
};

}  // namespace qd
