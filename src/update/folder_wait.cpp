#include "update/folder_wait.h"

#include <chrono>
#include <map>
#include <optional>

#include "platform/run_error.h"
#include "update/folder_record.h"
#include "update/install_journal.h"
#include "update/window_pump.h"

namespace qd {
namespace {

// While another run holds a folder: the log line when the wait for it
// begins, the line under the stage text meanwhile, the line once all the
// folders are this run's, and how a wait that failed ended.
constexpr char kLogAttesa[] = "Attesa: un altro aggiornamento è in corso nella cartella ";
constexpr char kStatoAttesa[] = "In attesa: un'altra postazione sta aggiornando la cartella ";
constexpr char kLogFineAttesa[] = "Cartelle libere dopo ";
constexpr char kLogAltroAggiornamento[] = "Un altro aggiornamento è in corso nella cartella ";
constexpr char kLogAttesaInterrotta[] = "Attesa interrotta: premuto esci";
constexpr char kLogNonRipristinata[] =
    "Un'installazione interrotta non può essere ripristinata: nessun file è stato sostituito";
// What the folders' records showed in place already.
constexpr char kLogCartellaAggiornata[] = "Cartella già aggiornata: ";
constexpr char kLogDatabaseAggiornato[] = "Database già aggiornato per questo pacchetto: ";
constexpr char kLogNonNecessario[] =
    "Aggiornamento non necessario: le cartelle hanno già il pacchetto, installato da un'altra "
    "esecuzione, e il database è aggiornato; versione ";

}  // namespace

bool FolderNeeds::Nothing() const {
  if (!database_done || !data_files.empty()) return false;
  for (const std::vector<FileCopy>& copies : executables)
    if (!copies.empty()) return false;
  return true;
}

FolderNeeds LookAgain(Files& files, const InstallationPlan& plan,
                      const std::vector<std::string>& folders, const std::string& database) {
  std::map<std::string, std::optional<FolderRecord>> records;
  for (const std::string& folder : folders)
    if (!records.count(folder)) records[folder] = LoadFolderRecord(files, folder);
  FolderNeeds needs;
  auto behind = [&](const std::vector<FileCopy>& copies, const std::string& folder) {
    std::vector<FileCopy> left;
    const std::optional<FolderRecord>& record = records[folder];
    for (const FileCopy& copy : copies) {
      if (!DirectlyIn(copy.to, folder)) continue;
      if (record && InstalledAsRecorded(files, *record, folder, copy)) {
        needs.in_place.push_back(copy.to);
      } else {
        left.push_back(copy);
      }
    }
    return left;
  };
  for (const std::string& folder : plan.folders)
    needs.executables.push_back(behind(plan.executables, folder));
  needs.data_files = behind(plan.data_files, plan.data_folder);
  const std::optional<FolderRecord>& data_record = records[plan.data_folder];
  if (data_record && SamePackage(data_record->package, plan.files))
    needs.databases = data_record->databases;
  needs.database_done = NamesHold(needs.databases, database);
  return needs;
}

InstallationResult FoundInFolders(Log& log, ProfileRecords& records, const Settings& settings,
                                  const InstallationPlan& plan, const FolderNeeds& needs) {
  InstallationResult result;
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    result.folders.push_back({plan.folders[i], !needs.executables[i].empty()});
    if (needs.executables[i].empty()) log.ScriviLog(kLogCartellaAggiornata + plan.folders[i]);
  }
  result.folders.push_back({plan.data_folder, !needs.data_files.empty() || !needs.database_done});
  if (needs.database_done) {
    log.ScriviLog(kLogDatabaseAggiornato + settings.PathDb + settings.NomeDb);
    // Another run ended the step this profile left pending.
    records.ClearDatabasePending();
  }
  if (result.NothingDone()) {
    log.ScriviLog(kLogNonNecessario + plan.version);
    records.RecordInstallation(plan);
  }
  return result;
}

std::vector<std::string> LockedFolders(const InstallationPlan& plan) {
  std::vector<std::string> folders = plan.folders;
  folders.push_back(plan.data_folder);
  return folders;
}

LockWaitResult FolderWait::TakeLocks(const std::vector<std::string>& folders, FolderLocks& locks) {
  StageAnimation& animation = run_.state.animation;
  const ExitRequest& exit = run_.state.exit;
  WaitingFor waiting;
  std::string shown;
  LockWaitResult result;
  // The line under the stage text goes with the wait, however it ends.
  struct ClearNotice {
    std::string& notice;
    ~ClearNotice() { notice.clear(); }
  } clear_notice{animation.Avviso};
  RunWithWindowAlive(
      run_.toolkit,
      [&] {
        result = locks.TakeAll(run_.files, folders, run_.waits.folder_lock_ms,
                               [&exit] { return exit.Requested(); }, &waiting);
      },
      [&] {
        // Each folder waited for, once, in the log and under the stage text.
        const std::string folder = waiting.Get();
        if (folder.empty() || folder == shown) return;
        shown = folder;
        run_.log.ScriviLog(kLogAttesa + folder);
        animation.Avviso = kStatoAttesa + folder;
      });
  return result;
}

TakenFolders FolderWait::Take(const std::vector<std::string>& folders) {
  // Nothing is written while the run waits: the exit button may end it.
  RunPhaseScope stoppable(run_.state.phase, RunPhase::kStoppable);
  const auto began = std::chrono::steady_clock::now();
  FolderLocks locks;
  TakenFolders taken{TakeLocks(folders, locks), {}};
  switch (taken.wait.kind) {
    case LockWaitResult::Kind::kTimedOut:
      run_.log.ScriviLog(kLogAltroAggiornamento + taken.wait.busy);
      return taken;
    case LockWaitResult::Kind::kStopped:
      run_.log.ScriviLog(kLogAttesaInterrotta);
      return taken;
    case LockWaitResult::Kind::kTaken:
      break;
  }
  if (taken.wait.waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - began);
    run_.log.ScriviLog(kLogFineAttesa + std::to_string(seconds.count()) + " s");
  }
  // A killed installation's folders are brought back to one state before
  // anything else is written; what cannot be stops the run here.
  if (!RecoverInstallations(run_.files, run_.log, folders, run_.waits.folder_lock_ms))
    throw RunError(kErrPathFileAccess, kLogNonRipristinata);
  taken.lease = FolderLease(std::move(locks), folders);
  for (const std::string& folder : folders) RemoveLeftoverTemps(run_.files, run_.log, folder);
  return taken;
}

BeforeUnpacking FolderWait::BeforeUnpack(const std::optional<std::vector<PackageFile>>& listed,
                                         const std::string& source,
                                         const std::vector<std::string>& folders) {
  BeforeUnpacking before;
  const Settings& settings = run_.settings;
  if (!listed) return before;
  try {
    CheckInstallationSettings(run_.files, settings);
  } catch (const RunError&) {
    return before;
  }
  const InstallationPlan plan = MakeInstallationPlan(*listed, source, folders, settings.PathDb);
  const std::vector<std::string> locked = LockedFolders(plan);
  TakenFolders taken;
  try {
    taken = Take(locked);
  } catch (const RunError&) {
    return before;
  }
  switch (taken.wait.kind) {
    case LockWaitResult::Kind::kTimedOut:
      before.kind = BeforeUnpacking::Kind::kBusy;
      before.busy = taken.wait.busy;
      return before;
    case LockWaitResult::Kind::kStopped:
      before.kind = BeforeUnpacking::Kind::kStopped;
      return before;
    case LockWaitResult::Kind::kTaken:
      break;
  }
  before.lease = std::move(taken.lease);
  before.waited = taken.wait.waited;
  return before;
}

bool FolderWait::FoundCurrent(const InstallationPlan& plan, FolderLease& lease,
                              ProfileRecords& records) {
  // The record is another run's word: it names this package only when every
  // file's SHA-256 is the one taken here from the verified bytes. A twin
  // whose entries only share names, sizes and CRC-32 with these is another
  // package.
  const std::optional<FolderRecord> record = LoadFolderRecord(run_.files, plan.data_folder);
  if (!record || !SamePackage(record->package, plan.files)) return false;
  for (const PackageFile& file : plan.files)
    if (file.sha256.empty()) return false;
  const FolderNeeds needs = LookAgain(run_.files, plan, LockedFolders(plan), run_.settings.NomeDb);
  if (!needs.Nothing()) return false;
  FoundInFolders(run_.log, records, run_.settings, plan, needs);
  lease.Release();
  return true;
}

}  // namespace qd
