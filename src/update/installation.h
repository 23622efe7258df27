// The installation stage: the lock probe of every installation folder, the
// copy of the new executables and data files, the database upgrade.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/database.h"
#include "platform/files.h"
#include "platform/in_use.h"
#include "platform/signatures.h"
#include "platform/toolkit.h"
#include "run/run_context.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "update/folder_lease.h"
#include "update/folder_wait.h"
#include "update/install_journal.h"
#include "update/installation_plan.h"
#include "update/profile_records.h"
#include "update/shared_folders.h"
#include "update/stage_results.h"

namespace qd {

// Window's thread only: the probes and copies run on workers while the
// window handles its events.
class Installation {
 public:
  // The window handles its events while the files are probed and copied;
  // the profile's records beside the plan's run folder learn what was
  // installed (ProfileRecords). While the installation waits for a
  // folder another run holds, the animation shows it under the stage text
  // (Avviso) and the exit button ends the wait (FolderWait).
  Installation(const RunContext& run, InUseCheck& in_use, Database& database,
               Signatures& signatures)
      : run_(run),
        in_use_(in_use),
        database_(database),
        signatures_(signatures),
        wait_(run) {}

  // Installs `plan`: kInstalled when every folder holds the package's files
  // and the database step is done for the package, with what each folder
  // needed (`folders`), and the installed files recorded (ProfileRecords);
  // kInUse when the main executable is in use in one of the folders that
  // needed files (nothing replaced; the log names the folder and, where the
  // system says, what holds it), or when the file server's status program
  // gave no answer in its deadline (logged so); kInterrupted when the exit
  // button ended that probe (nothing replaced). Settings the run cannot use throw
  // RunError kErrInvalidSetting before anything is touched (see
  // CheckSettings). Any other failure throws RunError, once every file
  // replaced before it is put back (see below).
  //
  // It works under the locks of every installation folder and of the
  // database folder: `lease` when it holds them (the download took them
  // before it unpacked), else it takes them (FolderWait::Take). While
  // another run holds one, it waits as long as that run holds it, up to the
  // lock wait: past it, it logs so and returns kFolderBusy with that folder;
  // stopped by the exit button, kInterrupted. Either way nothing is
  // written. The folders are let go when it returns, however it ends.
  //
  // Under the locks it reads the record each folder holds
  // (folder_record.h): a file still as the run that installed it recorded
  // is not copied again, a folder whose files all are is not probed, and the
  // database step runs only when the database folder's record does not say
  // it ended for this package and this database. A folder's record is
  // written once its files are in place. Every file to be copied must still
  // be what was unpacked (its SHA-256), and every copy is checked against it
  // before it is renamed into place: kRefused, the cause logged, when one is
  // not (every file replaced before it put back). A folder
  // without room for what it is to receive stops the run (RunError
  // kErrDiskFull) before anything is written. Once every folder was found
  // free it is never stopped half-way by the window: it runs to its end.
  //
  // Before anything is replaced, the database must open as its step opens
  // it (else RunError, nothing written). Each file replaced (the folders'
  // records and the mark beside the database included) is first kept under
  // a backup name beside it, with a journal (InstallJournal); the database step
  // comes last. Any failure from the first replacement until the database
  // step ended puts every file back, newest first, and goes up as it came:
  // nothing of the new release stays, and the profile does not record it.
  // Once the database step succeeded, the backups and journals go.
  //
  // Before the first copy of a run whose database step is to run it marks
  // that step pending, in the profile (ProfileRecords) and beside the
  // database for every workstation, and clears both marks once that step
  // succeeded; the undo takes back the marks it set.
  InstallationResult FaAggiornamenti(const InstallationPlan& plan, FolderLease lease);

  // The run folder's files as they were hashed before the copies, by path
  // (SourceChanged makes them): what the copies read.
  using SourceSeals = std::map<std::string, std::shared_ptr<const SealedFile>>;

  // The copies and the database step of FaAggiornamenti, under a journal;
  // the copies read `seals`.
  std::optional<InstallationResult> Replace(const InstallationPlan& plan, FolderNeeds& needs,
                                            const SourceSeals& seals);

  // CheckInstallationSettings for this installation.
  void CheckSettings();

 private:
  // The profile's records beside the run folder that holds the plan's files.
  ProfileRecords Records(const InstallationPlan& plan) const {
    return ProfileRecords(run_.files, run_.log, run_.settings, plan.source);
  }
  // The folders of `plan` held: `lease` when it holds them, else the lease
  // the wait gives; the result that ends the installation when the wait
  // does not give one.
  std::variant<FolderLease, InstallationResult> HoldFolders(const InstallationPlan& plan,
                                                            FolderLease lease);
  // kRefused (logged) when a file of `plan` is no longer what was unpacked;
  // else the seals of its files, in `seals`.
  std::optional<InstallationResult> SourceChanged(const InstallationPlan& plan, SourceSeals& seals);
  // Throws RunError kErrDiskFull unless every folder has room for what it
  // receives, and for the copy the probe leaves where the executable is in
  // use.
  void CheckRoom(const InstallationPlan& plan, const FolderNeeds& needs);
  // kInUse when the main executable is in use in a folder that needs files
  // (logged: the folder, the file, the holder); kInterrupted (logged) when
  // the exit button ended the probe. Until it returns the exit button may
  // stop the installation.
  std::optional<InstallationResult> ProbeAll(const InstallationPlan& plan,
                                             const FolderNeeds& needs);
  // Each of the following that replaces a file sets the old one aside in
  // `journal` first, for the undo.
  //
  // The copies made and each folder's record written; kRefused (logged)
  // when a copy is not what was unpacked.
  std::optional<InstallationResult> CopyFolders(const InstallationPlan& plan, FolderNeeds& needs,
                                                InstallJournal& journal, const SourceSeals& seals);
  // The database upgraded, its record written and the pending marks taken
  // away.
  void UpgradeDatabase(const InstallationPlan& plan, const FolderNeeds& needs,
                       InstallJournal& journal);
  // Writes the record of `folder` from what the plan put there and is known
  // to be in place (`in_place`, by destination), with `databases`. A record
  // that cannot be written is logged: the next run copies again.
  void RecordFolder(const InstallationPlan& plan, const std::string& folder,
                    const std::vector<std::string>& in_place,
                    const std::vector<std::string>& databases, InstallJournal& journal);
  // Adds (or takes away) this run's database in the mark beside it.
  void MarkDatabasePendingBeside(const InstallationPlan& plan, bool pending,
                                 InstallJournal& journal);
  InUseFinding ProbeFolder(const std::string& folder);
  InUseFinding StaysInUse(const std::string& path);
  // Copies to a new name of this run's own beside `to`; gives that name.
  // `flush` false leaves the copy to FlushToDisk.
  std::string CopyToOwnName(const std::string& from, const std::string& to, bool flush);
  // As CopyToOwnName unflushed, but where the unpacking kept `copy.from` in
  // place and the destination's volume allows, the file itself moves there
  // (Files::MoveKept): for the last copy of a file only.
  std::string TakeOrCopy(const FileCopy& copy, const SourceSeals& seals);
  // Copies through a temporary name in the destination folder, renamed over
  // the old file once complete: an interruption leaves the old file or the
  // new one, never half a file.
  void CopyInto(const std::string& from, const std::string& to);
  // The copies in order (a folder's next to each other), each with its log
  // line (if any) before it, while the window stays alive. As CopyInto, but
  // every file reaches the disk before any of them is renamed into place,
  // and each folder's old files are set aside together.
  void CopyAll(const std::vector<FileCopy>& copies, InstallJournal& journal,
               const SourceSeals& seals);
  // The first file of `plan` that is no longer what was unpacked, with what
  // differs; "" when none is, and then the seal of each file in `seals`.
  // Runs on a worker.
  std::string ChangedSource(const InstallationPlan& plan, SourceSeals& seals);
  // What differs between the file at `path`, read and hashed whole, and the
  // package's `file`; "" when it is the package's.
  std::string HashedDifference(const std::string& path, const PackageFile& file);
  // What a copy from `from` reads: its seal, where SourceChanged made one.
  static const std::string& SealedSource(const SourceSeals& seals, const std::string& from);
  // Throws PackageChanged when the copy `partial` does not hold `file`.
  void CheckCopy(const std::string& partial, const FileCopy& copy, const SourceSeals& seals);
  // Throws RunError kErrDiskFull when the disk of `folder` lacks room for
  // `needed` bytes and a margin, on top of what earlier folders on the same
  // disk claimed (`claimed`, by disk; the claim is added).
  void CheckFreeSpace(const std::string& folder, uint64_t needed,
                      std::map<std::string, uint64_t>& claimed);

  RunContext run_;
  InUseCheck& in_use_;
  Database& database_;
  Signatures& signatures_;
  // The wait for the folders other runs hold (FolderWait).
  FolderWait wait_;
};

}  // namespace qd
