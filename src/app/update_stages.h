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
#include "update/profile_records.h"
#include "update/run_folder.h"

namespace qd {

class UpdateStages final : public Stages {
 public:
  // Each stage gets the parts of `run` it fills or reads.
  // `update_key`: the PEM key packages must be signed with; empty: none.
  UpdateStages(Backends& backends, Toolkit& toolkit, const Settings& settings, Log& log,
               RunState& run, std::string_view update_key);

  const Installations& VerificaAmbiente() override;
  // The folders' locks that the download took before unpacking stay held
  // only for the installation of what it obtained.
  DownloadResult ScaricaAggiornamenti(const Installations& found) override;
  InstallationResult FaAggiornamenti(const InstallationPlan& plan) override {
    return installation_.FaAggiornamenti(plan);
  }
  void RimuoviCartellaTemporanea() override { folder_.Remove(); }

 private:
  const Installations& found_;
  UnzipEnvironment unzip_;
  // Holds the shared connection, open from the installation to the end of
  // the program.
  Database database_;
  RunFolder folder_;
  ProfileRecords records_;
  InstallationCheck check_;
  PackageSignature signature_;
  Download download_;
  Installation installation_;
};

}  // namespace qd
