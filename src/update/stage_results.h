// What each stage of a run produces, handed to the stage after it and to
// the one function that turns the results into the run's outcome. The kinds
// of result, with what each carries, are described here and only here: the
// stage interface, the README and the notes on the run's path point to
// these types.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "update/folder_lease.h"
#include "update/installation_plan.h"

namespace qd {

// What the download stage obtained. Move-only: it may hold the folders'
// locks.
struct DownloadResult {
  enum class Kind {
    kObtained,      // the package arrived, passed its checks and was unpacked: `plan`
    kNotAvailable,  // no package to install: `cause` says why (logged)
    kNotNeeded,     // the installations already hold what the package holds: `way`
    kInterrupted,   // the exit button stopped it (logged)
    kFolderBusy,    // another run held `busy_folder` past the wait before the unpacking (logged)
  };
  enum class Cause {
    kTransfer,  // nothing usable came from the server
    kRefused,   // what came was refused: its signature, its content, its archive
    kOlder,     // every installation holds a newer release than the package
  };
  enum class Way {
    kUnchangedOnServer,  // a 304 to the remembered package's validators
    kSameAfterDownload,  // downloaded and compared byte for byte
    // Downloaded while another run installed it: found in the folders'
    // records, once that run let them go, by the SHA-256 of every file as
    // this run unpacked it; nothing copied.
    kInstalledMeanwhile,
  };

  Kind kind = Kind::kNotAvailable;
  Cause cause = Cause::kTransfer;
  Way way = Way::kSameAfterDownload;
  // kObtained: what the installation will write; kNotNeeded: what the
  // installations were found to hold.
  InstallationPlan plan;
  std::string busy_folder;  // kFolderBusy
  // kObtained: the locks of the installation and database folders when the
  // download took them before it unpacked the package; the installation
  // takes them over. Empty otherwise: nothing is held.
  FolderLease lease;

  static DownloadResult Obtained(InstallationPlan plan, FolderLease lease = {}) {
    DownloadResult result = Of(Kind::kObtained, Cause::kTransfer, std::move(plan));
    result.lease = std::move(lease);
    return result;
  }
  static DownloadResult NotAvailable(Cause cause) { return Of(Kind::kNotAvailable, cause, {}); }
  static DownloadResult NotNeeded(Way way, InstallationPlan plan) {
    DownloadResult result = Of(Kind::kNotNeeded, Cause::kTransfer, std::move(plan));
    result.way = way;
    return result;
  }
  static DownloadResult Interrupted() { return Of(Kind::kInterrupted, Cause::kTransfer, {}); }
  static DownloadResult FolderBusy(std::string folder) {
    DownloadResult result = Of(Kind::kFolderBusy, Cause::kTransfer, {});
    result.busy_folder = std::move(folder);
    return result;
  }

 private:
  static DownloadResult Of(Kind kind, Cause cause, InstallationPlan plan) {
    DownloadResult result;
    result.kind = kind;
    result.cause = cause;
    result.plan = std::move(plan);
    return result;
  }
};

// What the installation stage did.
struct InstallationResult {
  enum class Kind {
    kInstalled,    // every folder holds the package and the database step is done: `folders`
    kInUse,        // the main executable is in use in a folder: nothing replaced
    kFolderBusy,   // another run held `busy_folder` past the wait: nothing written
    kInterrupted,  // the exit button stopped the wait for a folder or the probe: nothing written
    kRefused,      // a file to install is no longer what was unpacked from the package (logged)
  };
  // What a folder needed: each installation folder, then the database folder.
  struct Folder {
    std::string path;
    bool updated = false;  // files copied or the database step run; else found current
  };
  Kind kind = Kind::kInstalled;
  std::string busy_folder;
  std::vector<Folder> folders = {};

  // kInstalled, and every folder was found current: nothing was done.
  bool NothingDone() const {
    if (kind != Kind::kInstalled || folders.empty()) return false;
    for (const Folder& folder : folders)
      if (folder.updated) return false;
    return true;
  }
};

}  // namespace qd
