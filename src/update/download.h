// The download stage: the package fetched into a new run folder, checked
// and unpacked, and the installation plan made from it; or the finding that
// the installations already hold what it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "platform/version.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "unzip/m_unzip.h"
#include "update/folder_wait.h"
#include "update/package_signature.h"
#include "update/profile_records.h"
#include "update/run_folder.h"
#include "update/shared_folders.h"
#include "update/stage_results.h"
#include "update/transfer.h"

namespace qd {

// Where the package lies on the update server.
inline constexpr char kUpdateFolder[] = "/trvcont/";
// Replaces the built-in package address when set and not empty.
inline constexpr char kUpdateUrlVariable[] = "QDLULIR_UPDATE_URL";

// The package address built into the program: scheme and host of the build,
// then kUpdateFolder and the package's name.
std::string BuiltInUpdateUrl();
// QDLULIR_UPDATE_URL when it is not empty, else the built-in address.
std::string UpdateUrl(Process& process);

// Window's thread only: its blocking work runs on workers while the window
// handles its events.
class Download {
 public:
  // `folder` receives the run folder, `records` are the profile's records
  // of earlier runs; `exit` stops the stage; `signature` decides whether the
  // package must be signed.
  Download(const Settings& settings, const ExitRequest& exit, Log& log, Toolkit& toolkit,
           Files& files, Process& process, Clock& clock, Http& http, VersionInfo& versions,
           UnzipEnvironment& unzip, PackageSignature& signature, RunFolder& folder,
           ProfileRecords& records)
      : settings_(settings),
        exit_(exit),
        log_(log),
        toolkit_(toolkit),
        files_(files),
        process_(process),
        clock_(clock),
        http_(http),
        versions_(versions),
        unzip_(unzip),
        signature_(signature),
        folder_(folder),
        records_(records) {}

  // Creates the run folder under USERPROFILE + "\QDtemp" (RunFolder), fetches
  // the package into it as "VUVidedi.zip" and, once it passed its checks,
  // unpacks it there for the installation folders of `found`.
  //
  // kObtained: the package arrived (signed, with a key), was unpacked, and
  // the plan says what the installation will write; its validators and list
  // are remembered for the next run (ProfileRecords).
  // kNotAvailable, kTransfer: the transfer failed (its cause logged, the
  // download error box shown where the transfer itself failed).
  // kNotAvailable, kRefused: the package was not verified (the box saying
  // so shown), cannot be unpacked, has no plain "VUVidedi.exe" at its root,
  // or holds two entries that land on the name of one file the installation
  // takes; the cause is logged.
  // kNotNeeded: the update would change nothing, either because the server
  // answered 304 to the validators remembered from the last package and
  // every installed file matches that package's list (size and CRC-32), or
  // because, after the download, every file the installation would write is
  // already byte for byte the same at its destination. No installation
  // folder is written or probed then. While an earlier installation of this
  // profile left its database step unfinished nothing is asked
  // conditionally and a package that arrived is always kObtained.
  // kInterrupted: the exit button was pressed during a transfer or the
  // unpacking; they stopped within a fraction of a second and no partial
  // file stays.
  //
  // Leaves the mouse pointer as the hourglass. Throws RunError when a folder
  // cannot be created, the package cannot be written, the run folder has no
  // room for the unpacked files (kErrDiskFull, naming the folder), or the
  // unzip library fails to run; the run folder is known to `folder` by then
  // when it was made.
  DownloadResult ScaricaAggiornamenti(const Installations& found);

  void SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

  // With `wait`, a package that passed its checks is unpacked only once the
  // installation and database folders are this run's (FolderWait::
  // BeforeUnpack): a run that finds them held by another run waits before
  // it unpacks, and ends kNotNeeded (kInstalledMeanwhile) when that run
  // installed the same package, kFolderBusy when the wait ran out (nothing
  // unpacked either way), kInterrupted when the exit button ended it. The
  // locks stay held for the installation; `wait` lets them go.
  void WaitBeforeUnpacking(FolderWait* wait) { wait_ = wait; }

 private:
  // How the package came into the run folder.
  struct Arrival {
    HttpResponse response;  // the answer that gave the package (or 304)
    uint64_t hashed = 0;    // bytes fed to the check as the package was written
    // Put together from the kept package and fetched spans, and found
    // whole: signed (with `signature`) with a key, every entry sound without.
    bool rebuilt = false;
    std::string signature;
  };
  // The package fetched into `package`: by ranges when a package is kept
  // (RangeUpdate), whole through `transfer` when none is or the range
  // update gives way; what travelled is logged when a package was kept. The
  // request that may be answered 304 carries `conditions`. `check` is fed a
  // package that a whole transfer brings, or checks a rebuilt one's
  // signature.
  Arrival Bring(Transfer& transfer, const std::string& url, const std::string& package,
                const HttpValidators& conditions, SignatureCheck* check);
  // True when no signature is required or the package's verified (the
  // signature it verified with goes to `signature`); else refuses it.
  bool PackageVerified(const std::string& url, const std::string& package,
                       SignatureCheck* check, uint64_t hashed, std::string& signature);
  // With a key: the signature fetched and checked against the package file
  // (hashed anew unless `check` took exactly its bytes); nothing when it
  // verified, else why not.
  std::optional<std::string> SignatureFault(const std::string& url, const std::string& package,
                                            SignatureCheck* check, uint64_t hashed,
                                            std::string& signature);
  // With a key, once the package verified: the package's bytes sealed
  // (Files::Seal) and hashed anew from the seal, which the unpacking and the
  // kept package then read; nothing when the sealed bytes are not the ones
  // `signature` signed (the package refused).
  std::unique_ptr<SealedFile> SealVerified(const std::string& package,
                                           const std::string& signature);
  // For tests only: with QDLULIR_TEST_PAUSES naming a folder, the run puts
  // a file named `point` there and goes on once it is gone (or the exit
  // button is pressed).
  void PauseForTests(const char* point);
  // A package that failed its check: deleted, `cause` logged, the box shown.
  bool Refuse(const std::string& package, const std::string& cause);
  DownloadResult Interrupted();

  const Settings& settings_;
  const ExitRequest& exit_;
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  Process& process_;
  Clock& clock_;
  Http& http_;
  VersionInfo& versions_;
  UnzipEnvironment& unzip_;
  PackageSignature& signature_;
  RunFolder& folder_;
  ProfileRecords& records_;
  int lock_wait_ms_ = kDefaultBaseLockWaitMs;
  FolderWait* wait_ = nullptr;
};

}  // namespace qd
