#include "update/install_journal.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "checksum/crc32.h"
#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

constexpr char kLogRipristinato[] = "Ripristinato: ";
constexpr char kLogRimosso[] = "Rimosso: ";
constexpr char kLogAnnullata[] = "Installazione annullata";
constexpr char kLogInterrotta[] = "Installazione interrotta trovata: ";
constexpr char kLogCompletata[] = "Installazione interrotta completata: ";
constexpr char kLogNonRipristinato[] = "Non ripristinato: ";
constexpr char kLogCartelleOccupate[] = "Installazione interrotta lasciata a un'altra esecuzione: ";

// The kinds of journal line.
constexpr char kFolder = 'F';    // F <folder> <its journal>: in the database journal
constexpr char kMaster = 'M';    // M <database journal>: first line of a folder's journal
constexpr char kSetAside = 'B';  // B <file> <backup>: the file is about to be kept as its backup
constexpr char kAdded = 'A';     // A <file>: a file is about to be put where none stood
constexpr char kNew = 'N';       // N <file>: the new file is about to be renamed into place
constexpr char kDatabase = 'D';  // D: the database step begins
constexpr char kCommitted = 'K';  // K: the database step ended, the installation stays

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('\\') + 1); }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A name of this run's own beside `target`, ending with kSuffissoRiserva.
std::string ReserveNameFor(const std::string& target) {
  std::string name = TempNameFor(target);
  return name.substr(0, name.size() - std::string(kSuffissoTemporaneo).size()) + kSuffissoRiserva;
}

// Puts the files of `steps` back, newest first: a backup renamed over its
// file, a file that stood nowhere before taken away. A step whose backup is
// gone was never taken or was put back already. A backup that is still a
// second name of the file in its place (the new file never came) is only
// removed: a rename between two names of one file leaves both. False when
// one failed (logged); the others are still tried.
bool PutBack(Files& files, Log& log, const std::vector<JournalStep>& steps) {
  bool whole = true;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    try {
      if (step->kind == kSetAside) {
        if (!PathExists(files, step->backup)) continue;
        if (files.SameFile(step->backup, step->target)) {
          files.Delete(step->backup);
        } else {
          files.Rename(step->backup, step->target);
        }
        log.ScriviLog(kLogRipristinato + step->target);
      } else if (step->kind == kAdded) {
        if (!PathExists(files, step->target)) continue;
        files.Delete(step->target);
        log.ScriviLog(kLogRimosso + step->target);
      }
    } catch (const std::exception& error) {
      log.ScriviLog(kLogNonRipristinato + step->target + " - " + error.what());
      whole = false;
    }
  }
  return whole;
}

// Removes the backups of `steps`: the new files stay. False when one stays.
bool DropBackups(Files& files, Log& log, const std::vector<JournalStep>& steps) {
  bool whole = true;
  for (const JournalStep& step : steps) {
    if (step.kind != kSetAside || !PathExists(files, step.backup)) continue;
    whole &= BestEffort(log, step.backup, [&] { files.Delete(step.backup); });
  }
  return whole;
}

std::vector<JournalStep> StepsOf(const std::vector<std::string>& lines) {
  std::vector<JournalStep> steps;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Fields(line);
    if (fields[0].size() != 1) continue;
    const char kind = fields[0][0];
    if (kind == kSetAside && fields.size() == 3) steps.push_back({kind, fields[1], fields[2]});
    if (kind == kAdded && fields.size() == 2) steps.push_back({kind, fields[1], ""});
  }
  return steps;
}

std::vector<std::string> ReadJournal(Files& files, const std::string& path) {
  try {
    return JournalLines(files.ReadAll(path));
  } catch (const RunError&) {
    return {};
  }
}

bool HasEnds(const std::string& name, std::string_view start, std::string_view end) {
  return name.size() >= start.size() + end.size() &&
         EqualsIgnoreCase(std::string_view(name).substr(0, start.size()), start) &&
         EqualsIgnoreCase(std::string_view(name).substr(name.size() - end.size()), end);
}

std::vector<std::string> JournalsIn(Files& files, const std::string& folder) {
  std::vector<std::string> found;
  auto listing = files.List(folder + kFileGiornale + "*" + kSuffissoRiserva, kAttrHidden | kAttrSystem);
  DirEntry entry;
  while (listing->Next(entry))
    if (HasEnds(entry.name, kFileGiornale, kSuffissoRiserva))
      found.push_back(folder + entry.name);
  return found;
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& held : names)
    if (EqualsIgnoreCase(held, name)) return true;
  return false;
}

// Brings the installation of the database journal `master` to one state.
bool Recover(Files& files, Log& log, const std::string& master, const std::vector<std::string>& held,
             int lock_wait_ms) {
  const std::vector<std::string> lines = ReadJournal(files, master);
  std::vector<std::pair<std::string, std::string>> journals;  // folder, journal
  bool committed = false;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Fields(line);
    if (fields[0].size() == 1 && fields[0][0] == kFolder && fields.size() == 3)
      journals.emplace_back(fields[1], fields[2]);
    committed = committed || fields[0] == std::string(1, kCommitted);
  }
  if (journals.empty()) journals.emplace_back(FolderOf(master), master);
  std::vector<std::string> others;
  if (!Holds(held, FolderOf(master))) others.push_back(FolderOf(master));
  for (const auto& [folder, journal] : journals)
    if (!Holds(held, folder) && !Holds(others, folder)) others.push_back(folder);
  FolderLocks locks;
  if (!others.empty()) {
    if (locks.TakeAll(files, others, lock_wait_ms).kind != LockWaitResult::Kind::kTaken) {
      log.ScriviLog(kLogCartelleOccupate + master);
      return false;
    }
  }
  log.ScriviLog(kLogInterrotta + master);
  bool whole = true;
  if (committed) {
    for (const auto& [folder, journal] : journals)
      whole &= DropBackups(files, log, StepsOf(ReadJournal(files, journal)));
    // The new files are all in place: a backup that cannot go yet (an old
    // program still running it, on Windows) keeps its journal for a later
    // run, and holds up nothing.
    if (!whole) return true;
  } else {
    for (auto it = journals.rbegin(); it != journals.rend(); ++it)
      whole &= PutBack(files, log, StepsOf(ReadJournal(files, it->second)));
  }
  if (!whole) return false;
  // The database journal goes last: until then it tells a later run what
  // to finish.
  for (const auto& [folder, journal] : journals)
    if (!EqualsIgnoreCase(journal, master) && PathExists(files, journal))
      whole &= BestEffort(log, journal, [&] { files.Delete(journal); });
  if (whole) whole = BestEffort(log, master, [&] { files.Delete(master); });
  if (whole) log.ScriviLog(kLogCompletata + master);
  return whole;
}

}  // namespace

std::string JournalLine(const std::string& text) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(0, text.data(), text.size()));
  return std::string(crc) + " " + text + "\n";
}

std::vector<std::string> JournalLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos || end - start < 9 || content[start + 8] != ' ') return lines;
    const std::string text = content.substr(start + 9, end - start - 9);
    if (JournalLine(text) != content.substr(start, end - start + 1)) return lines;
    lines.push_back(text);
    start = end + 1;
  }
}

void InstallJournal::Append(const std::string& journal, const std::string& text) {
  checkpoints_.Reached(Checkpoint::kInstallationStep);
  files_.Append(journal, JournalLine(text));
}

void InstallJournal::Write(const std::string& journal, const std::string& text) {
  Append(journal, text);
  // On disk before the step it announces: after a power cut too, no step
  // is found done that its journal does not tell of.
  files_.FlushToDisk({journal});
}

InstallJournal::FolderJournal& InstallJournal::JournalOf(const std::string& folder,
                                                         std::vector<std::string>& unflushed) {
  for (FolderJournal& known : folders_)
    if (EqualsIgnoreCase(known.folder, folder)) return known;
  // A name of this run's own, created new: a file planted under it fails
  // the step rather than being written through.
  if (master_.empty()) {
    const std::string name = ReserveNameFor(data_folder_ + kFileGiornale);
    checkpoints_.Reached(Checkpoint::kInstallationStep);
    files_.CreateNew(name);
    master_ = name;
  }
  const bool own = !EqualsIgnoreCase(folder, data_folder_);
  const std::string journal = own ? ReserveNameFor(folder + kFileGiornale) : master_;
  // Named in the database journal before it exists, and taken back with
  // the others from then on; on disk with the folder's first steps, before
  // any is taken.
  Append(master_, std::string(1, kFolder) + "\t" + folder + "\t" + journal);
  unflushed.push_back(master_);
  folders_.push_back({folder, journal, {}, !own});
  if (own) {
    checkpoints_.Reached(Checkpoint::kInstallationStep);
    files_.CreateNew(journal);
    folders_.back().created = true;
    Append(journal, std::string(1, kMaster) + "\t" + master_);
    unflushed.push_back(journal);
  }
  return folders_.back();
}

void InstallJournal::SetAsideAll(const std::vector<std::string>& targets) {
  // Every step told first, each journal flushed once, then the steps taken:
  // a step told but not taken has no backup, and is passed over when the
  // folder is put back.
  std::vector<std::string> unflushed;
  std::vector<JournalStep> to_take;
  for (const std::string& target : targets) {
    FolderJournal& journal = JournalOf(FolderOf(target), unflushed);
    const bool told = std::any_of(journal.steps.begin(), journal.steps.end(),
                                  [&](const JournalStep& step) {
                                    return EqualsIgnoreCase(step.target, target);
                                  });
    if (told) continue;
    JournalStep step{kAdded, target, ""};
    if (PathExists(files_, target)) step = {kSetAside, target, ReserveNameFor(target)};
    Append(journal.journal, step.kind == kAdded
                                ? std::string(1, kAdded) + "\t" + target
                                : std::string(1, kSetAside) + "\t" + target + "\t" + step.backup);
    unflushed.push_back(journal.journal);
    journal.steps.push_back(step);
    if (step.kind == kSetAside) to_take.push_back(step);
  }
  std::sort(unflushed.begin(), unflushed.end());
  unflushed.erase(std::unique(unflushed.begin(), unflushed.end()), unflushed.end());
  if (!unflushed.empty()) files_.FlushToDisk(unflushed);
  for (const JournalStep& step : to_take) {
    checkpoints_.Reached(Checkpoint::kInstallationStep);
    // The backup is a second name of the old file: `target` keeps it until
    // a new file is renamed over it, and never stands empty. Where the
    // volume gives a file one name only, the file itself moves to the
    // backup.
    if (!files_.Link(step.target, step.backup)) files_.Rename(step.target, step.backup);
  }
}

void InstallJournal::SetAside(const std::string& target) { SetAsideAll({target}); }

void InstallJournal::Replace(const std::string& partial, const std::string& to) {
  SetAside(to);
  // Told for whoever reads the journal; not flushed: recovery needs no word
  // of it, a backup that is not the file in place tells the rename happened.
  std::vector<std::string> unflushed;
  Append(JournalOf(FolderOf(to), unflushed).journal, std::string(1, kNew) + "\t" + to);
  checkpoints_.Reached(Checkpoint::kInstallationStep);
  files_.Rename(partial, to);
}

void InstallJournal::DatabaseBegins() {
  std::vector<std::string> unflushed;
  if (master_.empty()) JournalOf(data_folder_, unflushed);
  Write(master_, std::string(1, kDatabase));
}

void InstallJournal::Commit() {
  if (master_.empty()) return;
  Write(master_, std::string(1, kCommitted));
  committed_ = true;
  checkpoints_.Reached(Checkpoint::kInstallationStep);
  End(true);
}

void InstallJournal::Undo() {
  if (master_.empty() || committed_) return;
  log_.ScriviLog(kLogAnnullata);
  End(false);
}

void InstallJournal::End(bool keep_new) {
  bool whole = true;
  if (keep_new) {
    for (const FolderJournal& journal : folders_) whole &= DropBackups(files_, log_, journal.steps);
  } else {
    for (auto journal = folders_.rbegin(); journal != folders_.rend(); ++journal)
      whole &= PutBack(files_, log_, journal->steps);
  }
  if (!whole) return;  // the next run's recovery ends it
  for (const FolderJournal& journal : folders_)
    if (journal.created && journal.journal != master_)
      DeleteBestEffort(files_, log_, journal.journal);
  DeleteBestEffort(files_, log_, master_);
  master_.clear();
  folders_.clear();
}

bool RecoverInstallations(Files& files, Log& log, const std::vector<std::string>& folders,
                          int lock_wait_ms) {
  std::vector<std::string> masters;
  for (const std::string& folder : folders) {
    std::vector<std::string> journals;
    try {
      journals = JournalsIn(files, folder);
    } catch (const RunError&) {
      continue;  // a folder that cannot be listed holds nothing this run can restore
    }
    for (const std::string& journal : journals) {
      std::string master = journal;
      for (const std::string& line : ReadJournal(files, journal)) {
        std::vector<std::string> fields = Fields(line);
        if (fields[0] == std::string(1, kMaster) && fields.size() == 2) master = fields[1];
      }
      // The database journal goes only once every folder's steps were
      // ended or put back: a folder's journal left without it (one that
      // could not be removed then) has nothing still to do.
      if (master != journal && !PathExists(files, master)) {
        BestEffort(log, journal, [&] { files.Delete(journal); });
        continue;
      }
      if (!Holds(masters, master)) masters.push_back(master);
    }
  }
  bool whole = true;
  for (const std::string& master : masters) whole &= Recover(files, log, master, folders, lock_wait_ms);
  return whole;
}

void RecoverAtStart(Files& files, Log& log, std::vector<std::string> folders,
                    const std::string& data_folder) {
  if (!data_folder.empty()) folders.push_back(data_folder);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    try {
      // Only a folder holding a journal is locked: a run that finds none
      // leaves no lock file behind.
      if (JournalsIn(files, folder).empty()) continue;
    } catch (const RunError&) {
      continue;
    }
    FolderLocks lock;
    try {
      if (lock.TakeAll(files, {folder}, 0).kind != LockWaitResult::Kind::kTaken) continue;
    } catch (const RunError&) {
      continue;
    }
    RecoverInstallations(files, log, {folder}, 0);
  }
}

}  // namespace qd
