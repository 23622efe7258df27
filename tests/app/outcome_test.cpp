/*
 * Checks Conclude and ExitStatusOf. Conclude turns a download result, an optional installation
 * result and whether the tool runs from an installation folder into a Conclusion. ExitStatusOf
 * maps an Outcome to an exit status. Downloads and Installations are case tables, each case
 * holding the expected outcome, status, status text and message box. The first test crosses every
 * download case with every installation case and both placements. A download that obtained a
 * package defers to the installation case; any other download decides alone. The strings are the
 * exact texts expected, including their "\r" separators and stray spaces.
 */
#include "app/outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace qd {
namespace {

constexpr char kNotUpdated[] = "Aggiornamento non eseguito.";
constexpr char kUpdated[] = "Aggiornamento eseguito correttamente.";
constexpr char kUpdatedBeside[] =
    "Aggiornamento eseguito correttamente.\rOra sarà eseguita la nuova "
    "versione del programma.";
constexpr char kNotNeeded[] =
    "Aggiornamento non necessario;\rla versione in uso è già aggiornata";
constexpr char kNotAvailable[] = "Aggiornamento non disponibile;\rimpossibile "
                                 "accedere al sito oppure mancano i diritti di "
                                 "scrittura nelle cartelle temporanee";
constexpr char kBadPackage[] =
    "Aggiornamento non disponibile;\ril pacchetto scaricato non è valido";
constexpr char kOlder[] = "Aggiornamento non eseguito;\rla versione installata "
                          "è più recente di quella del pacchetto";
constexpr char kStopped[] = "Aggiornamento interrotto.";
constexpr char kInUseBox[] =
    "Impossibile aggiornare;\r verificare che il programma sia chiuso da tutte "
    "le postazioni che "
    "lo utilizzano\r quindi eseguire nuovamente l'aggiornamento ";
// Every conclusion that carries box text must carry this title; one with no box must carry an
// empty title.
constexpr char kTitle[] = "Live Update VUVidedi";

// The folder is spliced in verbatim between the fixed parts, with no separator added. For example,
// "D:\VUVidedi\" gives "...nella cartella D:\VUVidedi\" followed directly by "\r eseguire...".
std::string BusyBox(const std::string &folder) {
  return "Impossibile aggiornare;\r un altro aggiornamento è in corso nella "
         "cartella " +
         folder + "\r eseguire nuovamente l'aggiornamento al suo termine";
}

// An empty box means no message box is expected at all. status is the value ExitStatusOf must
// return for the outcome.
struct Expected {
  Outcome outcome;
  int status;
  std::string text;
  std::string box = {};
};

// Download results own the folders they hold and cannot be copied: each
// case makes its own.
struct DownloadCase {
  const char *name;
  std::function<DownloadResult()> make;
  Expected expected; // for every installation result, when not obtained
};

struct InstallationCase {
  const char *name;
  // std::nullopt stands for an installation that never ran. Both placements then expect kFailed,
  // with status 3 and the plain "not updated" text.
  std::optional<InstallationResult> result;
  Expected beside;    // the tool runs from an installation folder
  Expected elsewhere; // it does not
};

// Only folders is set, so kind and busy_folder keep their defaults.
InstallationResult Installed(std::vector<InstallationResult::Folder> folders) {
  InstallationResult result;
  result.folders = std::move(folders);
  return result;
}

// busy is only given for kFolderBusy; the other kinds leave it empty.
InstallationResult Of(InstallationResult::Kind kind, std::string busy = {}) {
  InstallationResult result;
  result.kind = kind;
  result.busy_folder = std::move(busy);
  return result;
}

std::vector<DownloadCase> Downloads() {
  using D = DownloadResult;
  return {
      {"obtained", [] { return D::Obtained({}); }, {}},
      {"nothing came from the server",
       [] { return D::NotAvailable(D::Cause::kTransfer); },
       {Outcome::kNotAvailable, 5, kNotAvailable}},
      {"package refused",
       [] { return D::NotAvailable(D::Cause::kRefused); },
       {Outcome::kRefused, 6, kBadPackage}},
      {"older release refused",
       [] { return D::NotAvailable(D::Cause::kOlder); },
       {Outcome::kRefused, 6, kOlder}},
      {"not needed: 304",
       [] { return D::NotNeeded(D::Way::kUnchangedOnServer, {}); },
       {Outcome::kNotNeeded, 4, kNotNeeded}},
      {"not needed: same bytes",
       [] { return D::NotNeeded(D::Way::kSameAfterDownload, {}); },
       {Outcome::kNotNeeded, 4, kNotNeeded}},
      {"not needed: installed meanwhile",
       [] { return D::NotNeeded(D::Way::kInstalledMeanwhile, {}); },
       {Outcome::kNotNeeded, 4, kNotNeeded}},
      {"stopped",
       [] { return D::Interrupted(); },
       {Outcome::kInterrupted, 7, kStopped}},
      {"folder busy before unpacking",
       [] { return D::FolderBusy("D:\\VUVidedi\\"); },
       {Outcome::kUpdateElsewhere, 1, kNotUpdated, BusyBox("D:\\VUVidedi\\")}},
  };
}

std::vector<InstallationCase> Installations() {
  using K = InstallationResult::Kind;
  // From elsewhere an update reports the plain success text. Beside an installation folder it uses
  // kUpdatedBeside, which adds that the new version will now run.
  const Expected updated_elsewhere{Outcome::kUpdated, 0, kUpdated};
  const Expected in_use{Outcome::kNotUpdated, 1, kNotUpdated, kInUseBox};
  const Expected busy{Outcome::kUpdateElsewhere, 1, kNotUpdated,
                      BusyBox("E:\\dati\\")};
  const Expected stopped{Outcome::kInterrupted, 7, kStopped};
  const Expected refused{Outcome::kRefused, 6, kBadPackage};
  const Expected not_needed{Outcome::kNotNeeded, 4, kNotNeeded};
  const Expected failed{Outcome::kFailed, 3, kNotUpdated};
  // In the folder lists the flag marks a folder that was updated. One updated folder gives
  // kUpdated, all-false gives kNotNeeded, and an empty list still gives kUpdated.
  return {
      {"installation never ran", std::nullopt, failed, failed},
      {"installed, files copied",
       Installed({{"C:\\app\\", true}, {"C:\\dati\\", false}}),
       {Outcome::kUpdated, 0, kUpdatedBeside},
       updated_elsewhere},
      {"installed, only the database step",
       Installed({{"C:\\app\\", false}, {"C:\\dati\\", true}}),
       {Outcome::kUpdated, 0, kUpdatedBeside},
       updated_elsewhere},
      {"every folder found current",
       Installed({{"C:\\app\\", false}, {"C:\\dati\\", false}}), not_needed,
       not_needed},
      // No folder listed is no proof that nothing was done.
      {"installed, no folder listed",
       Installed({}),
       {Outcome::kUpdated, 0, kUpdatedBeside},
       updated_elsewhere},
      {"executable in use", Of(K::kInUse), in_use, in_use},
      {"folder busy", Of(K::kFolderBusy, "E:\\dati\\"), busy, busy},
      {"wait stopped", Of(K::kInterrupted), stopped, stopped},
      {"file changed after unpacking", Of(K::kRefused), refused, refused},
  };
}

// The status is derived from the received outcome, so a wrong outcome and a wrong mapping both
// show here. Style is checked only when a box is expected.
void ExpectConclusion(const Conclusion &got, const Expected &expected) {
  EXPECT_EQ(got.outcome, expected.outcome);
  EXPECT_EQ(ExitStatusOf(got.outcome), expected.status);
  EXPECT_EQ(got.status, expected.text);
  EXPECT_EQ(got.box, expected.box);
  if (expected.box.empty()) {
    EXPECT_EQ(got.box_title, "");
  } else {
    EXPECT_EQ(got.box_title, kTitle);
    EXPECT_EQ(got.box_style, kMsgExclamation);
  }
}

// Every download result with every installation result, from an
// installation folder and from elsewhere: a download that obtained nothing
// decides alone, whatever an installation result says.
TEST(Conclude, EveryDownloadResultWithEveryInstallationResult) {
  for (const DownloadCase &download : Downloads()) {
    for (const InstallationCase &installation : Installations()) {
      // The nine download cases, nine installation cases and two placements make 162 combinations,
      // each labelled by SCOPED_TRACE.
      for (bool beside : {true, false}) {
        SCOPED_TRACE(std::string(download.name) + " / " + installation.name +
                     (beside ? " / beside" : " / elsewhere"));
        // The result is rebuilt on every pass through make(), because download results cannot be
        // copied.
        const DownloadResult result = download.make();
        const Conclusion got = Conclude(result, installation.result, beside);
        // This branch selects the expectation: the installation case when the download obtained a
        // package, otherwise the download case for every installation result.
        if (result.kind == DownloadResult::Kind::kObtained)
          ExpectConclusion(got, beside ? installation.beside
                                       : installation.elsewhere);
        else
          ExpectConclusion(got, download.expected);
      }
    }
  }
}

// The statuses a script acts on: each course of action has its own, and
// the outcomes that call for the same course share one.
TEST(ExitStatus, OnePerCourseOfAction) {
  // Several outcomes share a status: kUpdateElsewhere shares 1 with kNotUpdated, kRunning shares 3
  // with kFailed, and kClosedEarly shares 7 with kInterrupted.
  const std::pair<Outcome, int> table[] = {
      {Outcome::kUpdated, 0},         {Outcome::kNotUpdated, 1},
      {Outcome::kUpdateElsewhere, 1}, {Outcome::kNotFound, 2},
      {Outcome::kFailed, 3},          {Outcome::kRunning, 3},
      {Outcome::kNotNeeded, 4},       {Outcome::kNotAvailable, 5},
      {Outcome::kRefused, 6},         {Outcome::kClosedEarly, 7},
      {Outcome::kInterrupted, 7},
  };
  for (const auto &[outcome, status] : table) {
    // The cast makes a failing case print its outcome as a number.
    SCOPED_TRACE(static_cast<int>(outcome));
    EXPECT_EQ(ExitStatusOf(outcome), status);
  }
  // The usage error is none of them.
  for (const auto &entry : table)
    EXPECT_NE(ExitStatusOf(entry.first), kExitUsage);
}

} // namespace
} // namespace qd
