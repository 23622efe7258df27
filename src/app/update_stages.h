// The three real stages of an update run, wired to the platform's services.
#pragma once

#include <string_view>

#include "app/stages.h"
#include "db/database.h"
#include "platform/backends.h"
#include "run/run_context.h"
#include "unzip/m_unzip.h"
#include "update/download.h"
#include "update/installation.h"
#include "update/installation_check.h"
#include "update/run_folder.h"

namespace qd {

class UpdateStages final : public Stages {
 public:
  // Each stage gets the run's context, and through it the parts of the
  // run's state it fills or reads. `update_key`: the PEM key packages must
  // be signed with; empty: none.
  UpdateStages(Backends& backends, const RunContext& run, std::string_view update_key);

  const Installations& VerificaAmbiente() override;
  DownloadResult ScaricaAggiornamenti(const Installations& found) override {
    return download_.ScaricaAggiornamenti(found);
  }
  InstallationResult FaAggiornamenti(const InstallationPlan& plan, FolderLease lease) override {
    return installation_.FaAggiornamenti(plan, std::move(lease));
  }
  void RimuoviCartellaTemporanea() override { folder_.Remove(); }

 private:
  const Installations& found_;
  Files& files_;
  RunContext run_;
  UnzipEnvironment unzip_;
  // Holds the shared connection, open from the installation to the end of
  // the program.
  Database database_;
  RunFolder folder_;
  InstallationCheck check_;
  PackageSignature signature_;
  Download download_;
  Installation installation_;
};

}  // namespace qd
