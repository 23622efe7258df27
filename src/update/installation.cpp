#include "update/installation.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/folder_record.h"
#include "update/not_needed.h"
#include "update/package.h"
#include "update/shared_folders.h"
#include "update/window_pump.h"

namespace qd {
namespace {

constexpr char kLogFa[] = "Fa aggiornamenti ";
constexpr char kLogEseguibili[] = "Copia eseguibili in corso";
constexpr char kLogDat[] = "Copia dat in corso";
constexpr char kLogPathDb[] = "PathDB: ";
constexpr char kLogApertura[] = "Appertura DB per aggiornamento";
constexpr char kLogPacchettoNonValido[] = "Pacchetto non valido: ";
constexpr char kLogCartellaNonRegistrata[] = "Registro della cartella non scritto: ";
// The main executable of a folder found in use, and a probe the exit
// button ended.
constexpr char kLogFileInUso[] = "File in uso nella cartella ";
constexpr char kLogControlloInterrotto[] = "Controllo dei file in uso interrotto: premuto esci";

// A copy that does not hold what was unpacked from the package.
struct PackageChanged {
  std::string what;
};

// Room kept free beyond what a folder is to receive.
constexpr uint64_t kMargineFisso = uint64_t{1} << 20;
constexpr uint64_t kMargineFrazione = 20;  // plus one twentieth

}  // namespace

std::string Installation::CopyToOwnName(const std::string& from, const std::string& to,
                                        bool flush) {
  // A name no other run uses, created new: whatever stood at the name is
  // never written through, and the rename replaces a link at `to` rather
  // than following it. A name someone took in advance is passed over.
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    std::string partial = TempNameFor(to);
    try {
      if (flush) {
        run_.files.Copy(from, partial);
      } else {
        run_.files.CopyUnflushed(from, partial);
      }
      return partial;
    } catch (const RunError& error) {
      if (error.Number() != kErrFileExists || attempt == kTries) throw;
    }
  }
}

void Installation::CopyInto(const std::string& from, const std::string& to) {
  const std::string partial = CopyToOwnName(from, to, true);
  try {
    run_.files.Rename(partial, to);
  } catch (...) {
    DeleteBestEffort(run_.files, run_.log, partial);
    throw;
  }
}

std::string Installation::TakeOrCopy(const FileCopy& copy, const SourceSeals& seals) {
  if (const auto sealed = seals.find(copy.from); sealed != seals.end()) {
    const std::string partial = TempNameFor(copy.to);
    if (run_.files.MoveKept(*sealed->second, copy.from, partial)) {
      // Still unopened for writing once nothing but this run reaches it:
      // nobody can write into it from now on.
      if (sealed->second->Unchanged()) return partial;
      DeleteBestEffort(run_.files, run_.log, partial);
    }
  }
  return CopyToOwnName(SealedSource(seals, copy.from), copy.to, false);
}

void Installation::CopyAll(const std::vector<FileCopy>& copies, InstallJournal& journal,
                           const SourceSeals& seals) {
  // Every file under its own name first, then all of them on disk at once
  // (the disk takes one folder's files while the next folder's are copied),
  // then folder by folder each old file set aside and each new one renamed
  // over it. Until its rename each old file stays as it was; a failure
  // takes back the copies not yet renamed.
  // The last folder to get a file kept in place takes the file itself.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < copies.size(); ++i) last[copies[i].from] = i;
  // The disk starts on the files the last folder may take while the other
  // folders' copies are made.
  for (const auto& [from, seal] : seals)
    if (last.count(from) != 0) run_.files.StartFlush(*seal);
  std::vector<std::string> partials;
  size_t renamed = 0;
  try {
    for (size_t i = 0; i < copies.size(); ++i) {
      const FileCopy& copy = copies[i];
      if (!copy.log_line.empty()) run_.log.ScriviLog(copy.log_line);
      RunWithWindowAlive(run_.toolkit, [&] {
        partials.push_back(last[copy.from] == i
                               ? TakeOrCopy(copy, seals)
                               : CopyToOwnName(SealedSource(seals, copy.from), copy.to, false));
        CheckCopy(partials.back(), copy, seals);
      });
    }
    RunWithWindowAlive(run_.toolkit, [&] {
      run_.files.FlushToDisk(partials);
      auto folder_of = [](const std::string& path) { return path.substr(0, path.rfind('\\') + 1); };
      while (renamed < copies.size()) {
        size_t end = renamed + 1;
        while (end < copies.size() && folder_of(copies[end].to) == folder_of(copies[renamed].to)) ++end;
        std::vector<std::string> targets;
        for (size_t i = renamed; i < end; ++i) targets.push_back(copies[i].to);
        journal.SetAsideAll(targets);
        for (; renamed < end; ++renamed) journal.Replace(partials[renamed], copies[renamed].to);
      }
    });
  } catch (...) {
    for (size_t i = renamed; i < partials.size(); ++i) DeleteBestEffort(run_.files, run_.log, partials[i]);
    throw;
  }
}

std::string Installation::HashedDifference(const std::string& path, const PackageFile& file) {
  return DifferenceFromUnpacked(DigestOf(run_.files, path, signatures_.Digest().get()), file);
}

std::string Installation::ChangedSource(const InstallationPlan& plan, SourceSeals& seals) {
  // The copies read each file as it was hashed: its seal. A file of the run
  // folder that the unpacking sealed is looked at anew only where its name
  // was written since; any other is sealed now, and hashed from its seal.
  for (const PackageFile& file : plan.files) {
    if (file.sha256.empty()) continue;
    const std::string path = JoinPath(plan.source, file.name);
    if (!IsPlainFile(run_.files, path))
      return path + " " + DifferenceFromUnpacked(std::nullopt, file);
    std::shared_ptr<const SealedFile> sealed;
    std::string difference;
    // A file kept in place that a process opened for writing since is
    // sealed anew, as one never kept.
    if (auto kept = plan.sealed.find(path);
        kept != plan.sealed.end() && kept->second.file && kept->second.file->Unchanged()) {
      sealed = kept->second.file;
      if (!kept->second.written || run_.files.FileSize(path) != file.size ||
          run_.files.LastWriteTime(path) != kept->second.written)
        difference = HashedDifference(path, file);
    } else {
      sealed = run_.files.Seal(path);
      difference = HashedDifference(sealed->Path(), file);
    }
    if (!difference.empty()) return path + " " + difference;
    seals[path] = std::move(sealed);
  }
  return "";
}

const std::string& Installation::SealedSource(const SourceSeals& seals, const std::string& from) {
  auto sealed = seals.find(from);
  return sealed == seals.end() ? from : sealed->second->Path();
}

void Installation::CheckCopy(const std::string& partial, const FileCopy& copy,
                             const SourceSeals& seals) {
  if (copy.file.sha256.empty()) return;
  // A copy of a sealed source holds what was hashed when it was made: a
  // size or a time of last write other than the seal's shows a write into
  // it since, and only then is it hashed; so is a copy of a file kept in
  // place that a process opened for writing before the copy ended. Any
  // other source is hashed.
  const auto sealed = seals.find(copy.from);
  if (sealed != seals.end() && sealed->second->Unchanged() &&
      run_.files.FileSize(partial) == copy.file.size &&
      run_.files.LastWriteTime(partial) == run_.files.LastWriteTime(sealed->second->Path()))
    return;
  const std::string difference = HashedDifference(partial, copy.file);
  if (!difference.empty()) throw PackageChanged{"la copia per " + copy.to + " è " + difference};
}

// What the probe of `path` finds once it has been in use for
// kBriefHoldSpan: a file that another run or a scanner reads for a moment
// is not a running program. It ends sooner when the file is found free or
// the exit button stops it, and when the file server's status program gave
// no answer: asked again it would cost its deadline again. Runs on a
// worker.
InUseFinding Installation::StaysInUse(const std::string& path) {
  const ExitRequest& exit = run_.state.exit;
  const auto deadline = std::chrono::steady_clock::now() + kBriefHoldSpan;
  for (;;) {
    InUseFinding finding = in_use_.Probe(path, [&exit] { return exit.Requested(); });
    switch (finding.kind) {
      case InUseFinding::Kind::kFree:
      case InUseFinding::Kind::kStopped:
      case InUseFinding::Kind::kNoAnswer:
        return finding;
      case InUseFinding::Kind::kHeld:
      case InUseFinding::Kind::kNotWritable:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return finding;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What holds the main executable in `folder` (with its "\"), kFree when
// nothing does or it is not there; kStopped when the exit button ended the
// probe. The check writes nothing into the folder: the executable is never
// moved, whenever the run is interrupted, and a folder that is free costs
// no copy of it. Where it is in use, the log names the folder, the file and
// the holder, and "_VUVidedi.exe" is left beside it, a copy of it as it
// stands; where it is free, a trace an earlier run left goes.
InUseFinding Installation::ProbeFolder(const std::string& folder) {
  const std::string exe = folder + kMainExecutable;
  if (!IsPlainFile(run_.files, exe)) return {};
  const std::string trace = folder + kProbeCopy;
  InUseFinding finding;
  RunWithWindowAlive(run_.toolkit, [&] { finding = StaysInUse(exe); });
  if (finding.kind == InUseFinding::Kind::kStopped) return finding;
  if (!finding.InUse()) {
    DeleteBestEffort(run_.files, run_.log, trace);
    return finding;
  }
  run_.log.ScriviLog(kLogFileInUso + folder + ": " + kMainExecutable + ", " +
                     DescribeFinding(finding));
  // A link is not copied from: its target may lie anywhere.
  if ((run_.files.Attributes(exe).value_or(0) & kAttrReparsePoint) == 0)
    RunWithWindowAlive(run_.toolkit, [&] { CopyInto(exe, trace); });
  return finding;
}

void Installation::CheckFreeSpace(const std::string& folder, uint64_t needed,
                                  std::map<std::string, uint64_t>& claimed) {
  if (needed == 0) return;
  auto free = run_.files.FreeSpace(folder);
  if (!free) return;
  // Folders on one disk share its free space; a disk that cannot be named
  // is taken as the folder's own.
  uint64_t& wanted = claimed[run_.files.Volume(folder).value_or("?" + folder)];
  wanted += needed + needed / kMargineFrazione + kMargineFisso;
  if (*free >= wanted) return;
  throw RunError(kErrDiskFull, "Spazio insufficiente nella cartella " + folder + ": servono " +
                                   std::to_string(wanted) + " byte, disponibili " +
                                   std::to_string(*free));
}

void Installation::CheckSettings() { CheckInstallationSettings(run_.files, run_.settings); }

void Installation::RecordFolder(const InstallationPlan& plan, const std::string& folder,
                                const std::vector<std::string>& in_place,
                                const std::vector<std::string>& databases,
                                InstallJournal& journal) {
  FolderRecord record{plan.version, plan.files, {}, databases};
  try {
    for (const FileCopy& copy : plan.AllCopies()) {
      if (!DirectlyIn(copy.to, folder) || !NamesHold(in_place, copy.to)) continue;
      std::optional<InstalledFile> stamp = InstalledNow(run_.files, copy.to, copy.file.crc);
      if (!stamp || stamp->size != copy.file.size) continue;
      RecordedFile entry{copy.file, stamp->written};
      entry.file.name = copy.to.substr(folder.size());
      record.files.push_back(entry);
    }
    journal.SetAside(folder + kFileCartellaAggiornata);
    ReplaceWithText(run_.files, run_.log, JoinPath(plan.source, kFileCartellaAggiornata),
                    folder + kFileCartellaAggiornata, FormatFolderRecord(record));
  } catch (const RunError& error) {
    run_.log.ScriviLog(kLogCartellaNonRegistrata + folder + " - " + error.Describe());
  }
}

void Installation::MarkDatabasePendingBeside(const InstallationPlan& plan, bool pending,
                                             InstallJournal& journal) {
  const std::string mark = plan.data_folder + kFileDatabaseInSospeso;
  const std::optional<std::vector<std::string>> readable = PendingDatabases(run_.files, plan.data_folder);
  std::vector<std::string> names = readable.value_or(std::vector<std::string>{});
  // A mark that cannot be read names every database: it goes once this
  // run's step is done, and is written anew when a step begins.
  const bool held = !readable || NamesHold(names, run_.settings.NomeDb);
  if (pending == held && readable) return;
  journal.SetAside(mark);
  if (pending) {
    names.push_back(run_.settings.NomeDb);
  } else {
    std::erase_if(names, [this](const std::string& name) {
      return EqualsIgnoreCase(name, run_.settings.NomeDb);
    });
    if (names.empty()) {
      DeleteBestEffort(run_.files, run_.log, mark);
      return;
    }
  }
  ReplaceWithText(run_.files, run_.log, JoinPath(plan.source, kFileDatabaseInSospeso), mark,
                  PendingDatabasesText(names));
}

InstallationResult Installation::FaAggiornamenti(const InstallationPlan& plan, FolderLease lease) {
  run_.log.ScriviLog(kLogFa);
  CheckSettings();
  // One run at a time writes into a folder, whichever workstation it runs
  // on; the database folder is held for the database step too. The folders
  // go when `held` does, however the installation ends.
  std::variant<FolderLease, InstallationResult> held = HoldFolders(plan, std::move(lease));
  if (auto* end = std::get_if<InstallationResult>(&held)) return *end;

  // What the folders hold now: another workstation may have installed
  // this package meanwhile.
  FolderNeeds needs =
      LookAgain(run_.files, plan, std::get<FolderLease>(held).Folders(), run_.settings.NomeDb);
  ProfileRecords records = Records(plan);
  InstallationResult result = FoundInFolders(run_.log, records, run_.settings, plan, needs);
  if (result.NothingDone()) return result;
  // The seals SourceChanged makes go when the installation ends.
  SourceSeals seals;
  if (std::optional<InstallationResult> refused = SourceChanged(plan, seals)) return *refused;
  CheckRoom(plan, needs);
  if (std::optional<InstallationResult> held = ProbeAll(plan, needs)) return *held;
  // A database its step could not open is found before anything is
  // replaced.
  if (!needs.database_done) RunWithWindowAlive(run_.toolkit, [&] {
    database_.CheckCanOpen(run_.settings.NomeDb, kIsolationChaos);
  });
  if (std::optional<InstallationResult> refused = Replace(plan, needs, seals)) return *refused;
  records.RecordInstallation(plan);
  return result;
}

std::optional<InstallationResult> Installation::Replace(const InstallationPlan& plan,
                                                        FolderNeeds& needs,
                                                        const SourceSeals& seals) {
  InstallJournal journal(run_.files, run_.log, run_.checkpoints, plan.data_folder);
  ProfileRecords records = Records(plan);
  const bool pending_before = records.DatabasePending();
  auto undo = [&] {
    journal.Undo();
    if (!needs.database_done && !pending_before) records.ClearDatabasePending();
  };
  try {
    // From the first copy until the database step ends, later runs (of this
    // profile, and of every workstation) must not take installations that
    // match the package for a finished update.
    if (!needs.database_done) {
      records.MarkDatabasePending(run_.settings.PathDb);
      MarkDatabasePendingBeside(plan, true, journal);
    }
    if (std::optional<InstallationResult> refused = CopyFolders(plan, needs, journal, seals)) {
      undo();
      return refused;
    }
    if (!needs.database_done) {
      journal.DatabaseBegins();
      run_.checkpoints.Reached(Checkpoint::kInstallationStep);
      UpgradeDatabase(plan, needs, journal);
    }
    journal.Commit();
  } catch (...) {
    undo();
    throw;
  }
  return std::nullopt;
}

std::variant<FolderLease, InstallationResult> Installation::HoldFolders(
    const InstallationPlan& plan, FolderLease lease) {
  const std::vector<std::string> locked = LockedFolders(plan);
  if (lease.Holds(locked)) return lease;
  lease.Release();
  TakenFolders taken = wait_.Take(locked);
  switch (taken.wait.kind) {
    case LockWaitResult::Kind::kTimedOut:
      return InstallationResult{InstallationResult::Kind::kFolderBusy, taken.wait.busy};
    case LockWaitResult::Kind::kStopped:
      return InstallationResult{InstallationResult::Kind::kInterrupted, {}};
    case LockWaitResult::Kind::kTaken:
      break;
  }
  return std::move(taken.lease);
}

std::optional<InstallationResult> Installation::SourceChanged(const InstallationPlan& plan,
                                                              SourceSeals& seals) {
  // What is installed is what was unpacked from the checked package: a file
  // changed in the run folder meanwhile stops the run before anything is
  // written.
  std::string changed;
  RunWithWindowAlive(run_.toolkit, [&] { changed = ChangedSource(plan, seals); });
  if (changed.empty()) return std::nullopt;
  run_.log.ScriviLog(kLogPacchettoNonValido + changed);
  return InstallationResult{InstallationResult::Kind::kRefused, {}};
}

void Installation::CheckRoom(const InstallationPlan& plan, const FolderNeeds& needs) {
  // Room for everything each folder receives, and for the copy the probe
  // leaves where the executable is in use, before anything is written;
  // folders on one disk need room for all of it.
  auto SizeOf = [this](const std::string& path) { return run_.files.FileSize(path).value_or(0); };
  std::map<std::string, uint64_t> claimed;
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    if (needs.executables[i].empty()) continue;
    uint64_t needed = SizeOf(plan.folders[i] + kMainExecutable);
    for (const FileCopy& copy : needs.executables[i]) needed += SizeOf(copy.from);
    CheckFreeSpace(plan.folders[i], needed, claimed);
  }
  uint64_t data = 0;
  for (const FileCopy& copy : needs.data_files) data += SizeOf(copy.from);
  CheckFreeSpace(plan.data_folder, data, claimed);
}

std::optional<InstallationResult> Installation::ProbeAll(const InstallationPlan& plan,
                                                         const FolderNeeds& needs) {
  // Nothing is written before every folder is found free: the exit button
  // may end the probe.
  RunPhaseScope stoppable(run_.state.phase, RunPhase::kStoppable);
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    if (needs.executables[i].empty()) continue;
    const InUseFinding finding = ProbeFolder(plan.folders[i]);
    if (finding.kind == InUseFinding::Kind::kStopped) {
      run_.log.ScriviLog(kLogControlloInterrotto);
      return InstallationResult{InstallationResult::Kind::kInterrupted, {}};
    }
    if (finding.InUse()) return InstallationResult{InstallationResult::Kind::kInUse, {}};
  }
  return std::nullopt;
}

std::optional<InstallationResult> Installation::CopyFolders(const InstallationPlan& plan,
                                                            FolderNeeds& needs,
                                                            InstallJournal& journal,
                                                            const SourceSeals& seals) {
  const std::vector<std::string>& folders = plan.folders;
  std::vector<std::string>& in_place = needs.in_place;
  try {
    std::vector<FileCopy> executables;
    for (const std::vector<FileCopy>& copies : needs.executables)
      executables.insert(executables.end(), copies.begin(), copies.end());
    if (!executables.empty()) {
      run_.log.ScriviLog(kLogEseguibili);
      CopyAll(executables, journal, seals);
    }
    for (const FileCopy& copy : executables) in_place.push_back(copy.to);
    for (size_t i = 0; i < folders.size(); ++i) {
      if (needs.executables[i].empty()) continue;
      // A folder that is also the database folder keeps what its record says
      // of the databases.
      RecordFolder(plan, folders[i], in_place,
                   EqualsIgnoreCase(folders[i], plan.data_folder) ? needs.databases
                                                                  : std::vector<std::string>{},
                   journal);
    }
    if (!needs.data_files.empty() || !needs.database_done) {
      run_.log.ScriviLog(kLogDat);
      run_.log.ScriviLog(kLogPathDb + run_.settings.PathDb);
      CopyAll(needs.data_files, journal, seals);
      for (const FileCopy& copy : needs.data_files) in_place.push_back(copy.to);
      RecordFolder(plan, plan.data_folder, in_place, needs.databases, journal);
    }
  } catch (const PackageChanged& changed) {
    run_.log.ScriviLog(kLogPacchettoNonValido + changed.what);
    return InstallationResult{InstallationResult::Kind::kRefused, {}};
  }
  return std::nullopt;
}

void Installation::UpgradeDatabase(const InstallationPlan& plan, const FolderNeeds& needs,
                                   InstallJournal& journal) {
  run_.log.ScriviLog(kLogApertura);
  // The shared connection stays open until the program ends.
  database_.OpenConnection(database_.DBStrConnectLir(run_.settings.NomeDb), kIsolationChaos);
  database_.VerificaDb_Lirox();
  std::vector<std::string> done = needs.databases;
  done.push_back(run_.settings.NomeDb);
  RecordFolder(plan, plan.data_folder, needs.in_place, done, journal);
  BestEffort(run_.log, plan.data_folder + kFileDatabaseInSospeso,
             [&] { MarkDatabasePendingBeside(plan, false, journal); });
  Records(plan).ClearDatabasePending();
}

}  // namespace qd
