/*
 * Decides how a run ends from its stage results, and which exit status each outcome gives.
 * Conclude reads the download result first, and only a download of kind kObtained goes on to the
 * installation result. Every Conclusion carries an outcome and a status line; only the in-use and
 * folder-busy cases also fill a message box titled kAppTitle.
 */
#include "app/outcome.h"

#include "app/window_texts.h"
#include "platform/toolkit.h"

namespace qd {
namespace {

// The \r in these texts is the window's line break, the same as kCr, so the box shows each part on
// its own line.
constexpr char kMsgCannotUpdate[] =
    "Impossibile aggiornare;\r verificare che il programma sia chiuso da tutte le postazioni che "
    "lo utilizzano\r quindi eseguire nuovamente l'aggiornamento ";
// This text and kMsgAltroAggiornamentoFine go on either side of the busy folder's path; FolderBusy
// joins the three.
constexpr char kMsgAltroAggiornamento[] =
    "Impossibile aggiornare;\r un altro aggiornamento è in corso nella cartella ";
constexpr char kMsgAltroAggiornamentoFine[] = "\r eseguire nuovamente l'aggiornamento al suo termine";

constexpr char kStatoEseguito[] = "Aggiornamento eseguito correttamente.";
constexpr char kStatoNuovaVersione[] = "Ora sarà eseguita la nuova versione del programma.";
constexpr char kStatoNonEseguito[] = "Aggiornamento non eseguito.";
constexpr char kStatoNonDisponibile[] =
    "Aggiornamento non disponibile;\rimpossibile accedere al sito oppure mancano i diritti di "
    "scrittura nelle cartelle temporanee";
// A package that arrived and was refused: its signature, its content.
constexpr char kStatoPacchettoNonValido[] =
    "Aggiornamento non disponibile;\ril pacchetto scaricato non è valido";
// Every installation holds a newer release than the package offered.
constexpr char kStatoVersionePiuRecente[] =
    "Aggiornamento non eseguito;\rla versione installata è più recente di quella del pacchetto";
constexpr char kStatoNonNecessario[] =
    "Aggiornamento non necessario;\rla versione in uso è già aggiornata";
// The last status, briefly, of a download stopped by the exit button.
constexpr char kStatoInterrotto[] = "Aggiornamento interrotto.";

// Another run held `folder` past the wait: nothing was touched, and the
// program need not be closed anywhere.
Conclusion FolderBusy(const std::string& folder) {
  // For folder "C:\Prog" the box reads kMsgAltroAggiornamento, then "C:\Prog", then
  // kMsgAltroAggiornamentoFine, while the status line stays kStatoNonEseguito.
  return {Outcome::kUpdateElsewhere, kStatoNonEseguito,
          kMsgAltroAggiornamento + folder + kMsgAltroAggiornamentoFine, kAppTitle, kMsgExclamation};
}

}  // namespace

int ExitStatusOf(Outcome outcome) {
  // Some statuses are shared: kNotUpdated and kUpdateElsewhere both give 1, kRunning and kFailed
  // both give 3, and kClosedEarly and kInterrupted both give 7.
  switch (outcome) {
    case Outcome::kUpdated:
      return kExitUpdated;
    case Outcome::kNotUpdated:
    case Outcome::kUpdateElsewhere:
      return kExitInUse;
    case Outcome::kNotFound:
      return kExitNotFound;
    case Outcome::kRunning:
    case Outcome::kFailed:
      return kExitFailed;
    case Outcome::kNotNeeded:
      return kExitNotNeeded;
    case Outcome::kNotAvailable:
      return kExitNotAvailable;
    case Outcome::kRefused:
      return kExitRefused;
    case Outcome::kClosedEarly:
    case Outcome::kInterrupted:
      return kExitStopped;
  }
  // Reached only for a value outside the enumerators, since the switch returns for each of them.
  return kExitFailed;
}

Conclusion Conclude(const DownloadResult& download,
                    const std::optional<InstallationResult>& installation, bool in_cartella_prog) {
  using Kind = DownloadResult::Kind;
  // Every download kind except kObtained ends the run here, without looking at `installation`.
  switch (download.kind) {
    case Kind::kInterrupted:
      return {Outcome::kInterrupted, kStatoInterrotto};
    case Kind::kNotNeeded:
      return {Outcome::kNotNeeded, kStatoNonNecessario};
    case Kind::kFolderBusy:
      return FolderBusy(download.busy_folder);
    case Kind::kNotAvailable:
      // A refused package and an older one both end as kRefused (exit 6) and differ only in their
      // status text; a transfer failure falls through to kNotAvailable (exit 5).
      switch (download.cause) {
        case DownloadResult::Cause::kRefused:
          return {Outcome::kRefused, kStatoPacchettoNonValido};
        case DownloadResult::Cause::kOlder:
          return {Outcome::kRefused, kStatoVersionePiuRecente};
        case DownloadResult::Cause::kTransfer:
          break;
      }
      return {Outcome::kNotAvailable, kStatoNonDisponibile};
    case Kind::kObtained:
      break;
  }
  // An obtained package whose installation did not run is no update.
  if (!installation) return {Outcome::kFailed, kStatoNonEseguito};
  const InstallationResult& done = *installation;
  switch (done.kind) {
    case InstallationResult::Kind::kInstalled:
      // Another run installed the same package meanwhile: this run found
      // every folder current and did nothing.
      if (done.NothingDone()) return {Outcome::kNotNeeded, kStatoNonNecessario};
      // With in_cartella_prog true the status has two lines, kStatoEseguito then
      // kStatoNuovaVersione; otherwise it has only the first.
      return {Outcome::kUpdated, in_cartella_prog
                                     ? std::string(kStatoEseguito) + kCr + kStatoNuovaVersione
                                     : std::string(kStatoEseguito)};
    case InstallationResult::Kind::kInUse:
      return {Outcome::kNotUpdated, kStatoNonEseguito, kMsgCannotUpdate, kAppTitle,
              kMsgExclamation};
    case InstallationResult::Kind::kInterrupted:
      return {Outcome::kInterrupted, kStatoInterrotto};
    case InstallationResult::Kind::kFolderBusy:
      return FolderBusy(done.busy_folder);
    case InstallationResult::Kind::kRefused:
      return {Outcome::kRefused, kStatoPacchettoNonValido};
  }
  // Reached only for an installation kind outside the enumerators, which ends as failed with exit
  // 3.
  return {Outcome::kFailed, kStatoNonEseguito};
}

}  // namespace qd
