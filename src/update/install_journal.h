// The undo of an installation: every file it replaces is first given a
// second name, its backup, beside it, and a journal in each folder says, before each step,
// what the step is about to do. The journal in the database folder names
// every folder of the installation and whether its database step ended. A
// failure puts every file back; a run that finds the journals of one that
// was killed brings its folders back to one state: all old, or all new
// where the database step had ended.
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "run/run_context.h"
#include "support/run_log.h"

namespace qd {

// A journal's name starts with this; backups and journals end with
// kSuffissoRiserva, which the removal of leftover temporary files passes over.
inline constexpr char kFileGiornale[] = "qdLuLir-giornale";
inline constexpr char kSuffissoRiserva[] = ".qdlulir-vecchio";

// A journal line: its text and a CRC of it, so that a line a kill cut short
// is told from a whole one.
std::string JournalLine(const std::string& text);
// The whole lines of a journal's content, up to the first one that is torn
// or altered.
std::vector<std::string> JournalLines(const std::string& content);

// A file an installation replaced, as its journal tells: kind 'B', set
// aside to `backup`; kind 'A', put where nothing stood.
struct JournalStep {
  char kind;
  std::string target;
  std::string backup;
};

// One installation's journals and backups. Not thread-safe. Every step is
// announced to `checkpoints` (Checkpoint::kInstallationStep) before it is
// taken.
class InstallJournal {
 public:
  InstallJournal(Files& files, Log& log, Checkpoints& checkpoints, std::string data_folder)
      : files_(files), log_(log), checkpoints_(checkpoints), data_folder_(std::move(data_folder)) {}

  // Renames `partial` over `to`: the file at `to`, if any, is first kept
  // under a backup name beside it (SetAside, its journal line on disk
  // first); the rename is told in the journal too, unflushed. The first
  // step in a folder starts that folder's journal.
  void Replace(const std::string& partial, const std::string& to);
  // Keeps the file at `target` (when one stands there) under its backup
  // name, so that a new one may be renamed or written in its place: a hard
  // link where the volume has them (`target` stays whole meanwhile),
  // otherwise the file renamed. The undo puts it back, or takes away what
  // was written where none stood. Once per file and run.
  void SetAside(const std::string& target);
  // SetAside for each of `targets`, their journal lines flushed together
  // before any is kept aside.
  void SetAsideAll(const std::vector<std::string>& targets);
  // Before the database step: the database journal says it has begun.
  void DatabaseBegins();
  // The database step ended: the installation stays. Marks the database
  // journal committed and removes every backup and journal. A backup that
  // cannot be removed is left for the next run's recovery, which removes
  // it (logged, not thrown).
  void Commit();
  // Puts every replaced file back, newest first, logging each, and removes
  // the journals; nothing once the commit line is written. Never throws: what cannot be put back stays for the next
  // run's recovery, with its journal.
  void Undo();
  // True once anything was replaced or journaled.
  bool Started() const { return !master_.empty(); }

 private:
  struct FolderJournal {
    std::string folder;
    std::string journal;
    std::vector<JournalStep> steps;
    bool created = false;  // by this run: its to remove
  };
  // The journal of `folder`, started where it is new: the journals written
  // then are added to `unflushed`, to be flushed before a step is taken.
  FolderJournal& JournalOf(const std::string& folder, std::vector<std::string>& unflushed);
  // A line appended to `journal`, not flushed.
  void Append(const std::string& journal, const std::string& text);
  // A line appended to `journal` and flushed.
  void Write(const std::string& journal, const std::string& text);
  // Keeps the new files (backups removed) or puts the old ones back, then
  // removes the journals; where something stays, the journals stay too.
  void End(bool keep_new);

  Files& files_;
  Log& log_;
  Checkpoints& checkpoints_;
  std::string data_folder_;
  std::string master_;
  std::vector<FolderJournal> folders_;
  // Past the commit line the installation stays, whatever follows.
  bool committed_ = false;
};

// Brings back to one state every installation whose journal lies in one of
// `folders` (each with its "\"), the locks of which this run holds: the
// folders a journal names that are not among them are locked for the while
// (up to `lock_wait_ms`; an installation whose folders cannot all be held
// is left to a later run, logged). Each restored file is logged. Safe to
// repeat after it is itself interrupted. Returns false when something could
// not be brought back (logged): the run must then not write into the
// folders.
bool RecoverInstallations(Files& files, Log& log, const std::vector<std::string>& folders,
                          int lock_wait_ms);

// At the start of a run, before anything asks the server: the installation
// `folders` and the database folder `data_folder` that no other run holds
// now are locked for the while and RecoverInstallations runs in them.
// Never throws: a folder that cannot be held or restored now is met again
// when the installation takes it.
void RecoverAtStart(Files& files, Log& log, std::vector<std::string> folders,
                    const std::string& data_folder);

}  // namespace qd
