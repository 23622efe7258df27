// The download stage: the package fetched into a new run folder, checked
// and unpacked, and the installation plan made from it; or the finding that
// the installations already hold what it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "platform/version.h"
#include "run/run_context.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "unzip/m_unzip.h"
#include "update/folder_wait.h"
#include "update/office_folder.h"
#include "update/package_signature.h"
#include "update/package_unpack.h"
#include "update/profile_records.h"
#include "update/range_update.h"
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

// The services the download works with besides the run's own.
struct DownloadTools {
  Process& process;  // the environment: the profile, the package address
  Clock& clock;      // the run folder's name
  Http& http;
  VersionInfo& versions;
  UnzipEnvironment& unzip;
  PackageSignature& signature;  // whether the package must be signed, and the check
};

// Window's thread only: its blocking work runs on workers while the window
// handles its events.
class Download {
 public:
  // `folder` receives the run folder, beside which the profile keeps its
  // records of earlier runs (ProfileRecords). The exit button (run.state.exit) stops the stage; the
  // run folder's lock is waited for up to run.waits.run_folder_lock_ms, the
  // installation folders' up to run.waits.folder_lock_ms; the run passes
  // run.checkpoints before and after the unpacking.
  Download(const RunContext& run, const DownloadTools& tools, RunFolder& folder)
      : run_(run), tools_(tools), folder_(folder), wait_(run) {}

  // Creates the run folder under USERPROFILE + "\QDtemp" (RunFolder), fetches
  // the package into it as "VUVidedi.zip" and, once it passed its checks,
  // unpacks it there for the installation folders of `found`.
  //
  // kObtained: the package arrived (signed, with a key), was unpacked, and
  // the plan says what the installation will write; its validators and list
  // are remembered for the next run (ProfileRecords). The result's lease
  // holds the installation and database folders when they could be taken
  // before the unpacking.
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
  // kInterrupted: the exit button was pressed during the wait for the lock
  // of the folder that holds the run folders, a transfer or the unpacking;
  // they stopped within a fraction of a second and no partial file stays.
  //
  // A package that passed its checks is unpacked only once the installation
  // and database folders are this run's (FolderWait::BeforeUnpack): a run
  // that finds them held by another run waits before it unpacks, and ends
  // kFolderBusy when the wait ran out (nothing unpacked), kInterrupted when
  // the exit button ended it; once it had them after a wait, it ends
  // kNotNeeded (kInstalledMeanwhile) when the package it unpacked is the
  // one that run installed, by the SHA-256 of every file. Only a kObtained
  // result keeps the folders; every other result lets them go.
  //
  // Leaves the mouse pointer as the hourglass. Throws RunError when a folder
  // cannot be created, the package cannot be written, the run folder has no
  // room for the unpacked files (kErrDiskFull, naming the folder), or the
  // unzip library fails to run; the run folder is known to `folder` by then
  // when it was made.
  DownloadResult ScaricaAggiornamenti(const Installations& found);

 private:
  // What a phase produced, or the result that ends the stage there.
  template <class T>
  using Step = std::variant<T, DownloadResult>;

  class SealingCheck;
  // Where this run's package goes, and what the profile remembers of the
  // last one.
  struct Place {
    std::string url;
    std::string folder;                // the run folder
    std::string package;               // the package's path in it
    std::vector<std::string> folders;  // the installation folders
    // An earlier installation left its database step unfinished.
    bool database_pending = false;
    std::optional<RememberedPackage> remembered;
    HttpValidators conditions;  // the remembered package's, when there is one
    // Bytes kept in the profile (the kept package, a partial transfer) may
    // be built on: not in a run without a key that has more rights than
    // the profile's owner, who could have put them there.
    bool reuse_profile_bytes = true;
    // With a key and a database folder: the office folder may give the
    // package, and the run that downloads it leaves it there.
    bool office = false;
  };
  // How the package came into the run folder.
  struct Arrival {
    HttpResponse response;  // the answer that gave the package (or 304)
    uint64_t hashed = 0;    // bytes fed to `check` as the package was written
    // Put together from the kept package and fetched spans, and found
    // whole: signed (with `signature`) with a key, every entry sound without.
    bool rebuilt = false;
    // Bytes of a transfer a killed run left, which the package began with.
    uint64_t resumed = 0;
    // Its signature already verified (with `signature`).
    bool verified = false;
    std::string signature;
    // With a key; a SealingCheck where it also seals the bytes it hashes.
    std::unique_ptr<SignatureCheck> check;
    // The package file's change mark (Files::ChangeMark) once it came.
    std::optional<std::string> mark;
    // Taken from the office folder: the run's sealed copy, which verified
    // with `signature`.
    std::unique_ptr<SealedFile> sealed;
    // Downloaded for the office: the private name in the office folder that
    // is published once the package verified, and the download lock held
    // until then.
    std::string office_private;
    std::unique_ptr<FileLock> office_lock;
    // Where the package came from, and the bytes of it that the server sent;
    // logged when the office folder was looked at (`office`).
    bool office = false;
    std::string origin;
    uint64_t from_server = 0;
  };
  // The package as it passed its checks.
  struct Verified {
    HttpValidators validators;  // of the answer that gave it
    // With a key: the verified bytes, sealed as they arrived (SealingCheck),
    // once verified (SealVerified), or as copied from the office folder.
    std::unique_ptr<SealedFile> sealed;
    std::string source;  // where the unpacking reads it: the seal, or the package
    std::string signature;  // with a key: the one it verified with
  };
  struct Unpacked {
    InstallationPlan plan;
    FolderLease lease;
    // Installation folders the version guard left as they are, holding a
    // newer release.
    std::vector<std::string> left_newer;
  };

  // The run folder made, the package's place in it logged, and what the
  // profile remembers read; kInterrupted when the exit button ended the
  // wait for the lock of the folder that holds the run folders.
  Step<Place> Prepare(const Installations& found);
  // The package fetched and found to be a file: kInterrupted, kNotNeeded
  // (a 304 and installations that match the remembered list), or
  // kNotAvailable otherwise.
  Step<Arrival> Fetch(const Place& place);
  // After a 304: the result when the installations match the remembered
  // package's list.
  std::optional<DownloadResult> UnchangedOnServer(const Place& place);
  // The package held, its signature checked and its bytes sealed (with a
  // key).
  Step<Verified> Verify(const Place& place, Arrival& arrival);
  // The folders taken (FolderWait::BeforeUnpack), the package unpacked,
  // the plan made; after a wait for another run, kNotNeeded (the package
  // remembered) when the folders hold this very package
  // (FolderWait::FoundCurrent); else the plan guarded against an older
  // release.
  Step<Unpacked> Unpack(const Place& place, const Verified& verified);
  // The folders taken before the unpacking, or the result that ends the
  // stage without unpacking.
  Step<BeforeUnpacking> TakeFolders(const Place& place, const Verified& verified,
                                    PackageUnpacker& unpacker);
  // The unpacked package remembered and kept for the next run: kObtained
  // with the folders, or kNotNeeded when nothing would change.
  DownloadResult Conclude(const Place& place, const Verified& verified, Unpacked unpacked);

  // The package fetched into place.package: by ranges when a package is
  // kept (RangeUpdate), whole through `transfer` when none is or the range
  // update gives way; what travelled is logged when a package was kept. The
  // request that may be answered 304 carries place.conditions. `check` is
  // fed a package that a whole transfer brings, or checks a rebuilt one's
  // signature.
  // `base`, when the profile keeps no package, is another package to take
  // spans from (the office folder's).
  Arrival Bring(Transfer& transfer, const Place& place, SignatureCheck* check,
                const std::string& base = {});

  // With the office folder (Place::office): true when the arrival is
  // settled there: the package taken from the office folder (its sealed
  // copy verified against the server's current signature), or downloaded
  // by this run for the office, or nothing because the exit button was
  // pressed or the download failed as any download fails. False: the run
  // brings the package as without an office folder (the server's
  // signature is the one the profile's package verified with, so a
  // conditional request decides; the folder cannot be used; the download
  // for the office stood still), which is logged where the office is
  // concerned.
  bool ThroughOffice(const Place& place, Arrival& arrival);
  // Takes the office folder's package when its signature is `current` and
  // its sealed copy in the run folder verifies with it; else logs it passed
  // over (once for each cause, `last_cause`).
  bool TakeFromOffice(const Place& place, OfficeFolder& office, const std::string& current,
                      Arrival& arrival, std::string& last_cause);
  // This run downloads for the office, holding its lock: into a private
  // name of the office folder, then copied into the run folder.
  bool DownloadForOffice(const Place& place, OfficeFolder& office,
                         std::unique_ptr<FileLock> lock, Arrival& arrival);
  // True when a run of this profile that ended (killed) left part of a
  // transfer.
  bool PartialLeft(const Place& place);
  // How a wait for another workstation's download ended.
  enum class OfficeWait { kAgain, kStalled, kStopped };
  OfficeWait WaitForOffice(OfficeFolder& office, const std::string& current);
  // Once the package downloaded for the office verified: published there.
  void PublishForOffice(Arrival& arrival, const std::string& signature);
  // The sealed copy of `package` when it verifies with `signature`; else
  // nothing and `failure` says why.
  std::unique_ptr<SealedFile> SealAndCheck(const std::string& package,
                                           const std::string& signature,
                                           std::optional<std::string>& failure);
  // The package the range update rebuilt, checked: true when it is taken
  // (logged) or the exit button was pressed, false when it was deleted and
  // `outcome` says why the package comes whole.
  bool TakeRebuilt(const Place& place, SignatureCheck* check, RangeOutcome& outcome,
                   Arrival& arrival);
  // The whole package fetched after the range update gave way (unless its
  // answer brought it whole), and what travelled logged.
  void BringWhole(Transfer& transfer, const Place& place, SignatureCheck* check,
                  RangeOutcome& outcome, Arrival& arrival);
  // A package that began with bytes a killed run left, checked: when it
  // fails its check (the bytes damaged, as a power cut leaves them), it is
  // fetched once more whole through `transfer`, before anything is refused.
  void CheckResumed(Transfer& transfer, const Place& place, Arrival& arrival);
  // A new check of the package's signature, with a key; nothing without.
  std::unique_ptr<SignatureCheck> BeginCheck();
  // With a key, where the platform makes seals as they are written
  // (Files::NewSeal): a new check (a SealingCheck) that writes the bytes it
  // hashes into a seal in `folder` too, so that once it stands for the
  // whole package the seal holds what was verified. Else BeginCheck's.
  std::unique_ptr<SignatureCheck> BeginSealingCheck(const std::string& folder);
  // True when no signature is required or the package's verified (the
  // signature it verified with goes to `signature`); else refuses it.
  // `streamed`, when given, is set when what verified is `check` itself.
  bool PackageVerified(const std::string& url, const std::string& package,
                       SignatureCheck* check, uint64_t hashed, std::string& signature,
                       bool* streamed = nullptr);
  // With a key: the signature fetched and checked against the package file
  // (hashed anew unless `check` took exactly its bytes); nothing when it
  // verified, else why not. `streamed`, when given, is set when `check`
  // took exactly its bytes and was the one checked.
  std::optional<std::string> SignatureFault(const std::string& url, const std::string& package,
                                            SignatureCheck* check, uint64_t hashed,
                                            std::string& signature, bool* streamed = nullptr);
  // With a key, once the package verified: the package's bytes sealed
  // (Files::Seal) and hashed anew from the seal, which the unpacking and the
  // kept package then read; nothing when the sealed bytes are not the ones
  // `signature` signed (the package refused).
  std::unique_ptr<SealedFile> SealVerified(const std::string& package,
                                           const std::string& signature);
  // A package that failed its check: deleted, `cause` logged, the box shown.
  bool Refuse(const std::string& package, const std::string& cause);
  DownloadResult Interrupted();
  // The profile's records beside the run folder, once it was made.
  ProfileRecords Records() const {
    return ProfileRecords(run_.files, run_.log, run_.settings, folder_.Path());
  }
  bool Stopped() const { return run_.state.exit.Requested(); }

  RunContext run_;
  DownloadTools tools_;
  RunFolder& folder_;
  FolderWait wait_;
};

}  // namespace qd
