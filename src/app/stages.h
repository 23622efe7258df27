// The three stages of an update run, as the sequence calls them, and the
// removal of the run's folder that ends it. Each stage returns what it
// produced; the sequence hands it to the next stage and to the outcome.
// All of them are called on the window's thread.
#pragma once

#include "run/run_state.h"
#include "update/folder_lease.h"
#include "update/installation_plan.h"
#include "update/stage_results.h"

namespace qd {

class Stages {
 public:
  virtual ~Stages() = default;
  // What the installation check found (kept in the run's state, which the
  // exit button reads meanwhile); starts the stage-1 animation either way.
  // Found() is false when no installation folder was found.
  virtual const Installations& VerificaAmbiente() = 0;
  // The package for the installations `found`, as a DownloadResult (its
  // kinds: update/stage_results.h). Makes the run folder.
  virtual DownloadResult ScaricaAggiornamenti(const Installations& found) = 0;
  // Installs `plan` under the folders' `lease` (the obtained result's; the
  // installation takes the folders itself when it holds none), as an
  // InstallationResult (its kinds: update/stage_results.h). The folders are
  // let go when it returns.
  virtual InstallationResult FaAggiornamenti(const InstallationPlan& plan, FolderLease lease) = 0;
  // Removes the run folder the download made, whole; nothing when it made
  // none.
  virtual void RimuoviCartellaTemporanea() = 0;
};

}  // namespace qd
