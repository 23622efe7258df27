#include "app/form1.h"

#include <array>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

constexpr char kCr[] = "\r";
constexpr char kAppTitle[] = "Live Update VUVidedi";

constexpr char kMsgNoConfig[] = "Impossibile trovare il file di configurazione";
constexpr char kMsgNoConfigTitle[] = "ATTENZIONE";
constexpr char kMsgNoInstallation[] = "no agg";
constexpr char kMsgCannotUpdate[] =
    "Impossibile aggiornare;\r verificare che il programma sia chiuso da tutte le postazioni che "
    "lo utilizzano\r quindi eseguire nuovamente l'aggiornamento ";

constexpr char kMsgAltroAggiornamento[] = "Impossibile aggiornare;\r un altro aggiornamento è in corso nella cartella ";
constexpr char kMsgAltroAggiornamentoFine[] = "\r eseguire nuovamente l'aggiornamento al suo termine";

constexpr char kStatoEseguito[] = "Aggiornamento eseguito correttamente.";
constexpr char kStatoNuovaVersione[] = "Ora sarà eseguita la nuova versione del programma.";
constexpr char kStatoNonEseguito[] = "Aggiornamento non eseguito.";
constexpr char kStatoNonDisponibile[] =
    "Aggiornamento non disponibile;\rimpossibile accedere al sito oppure mancano i diritti di "
    "scrittura nelle cartelle temporanee";
constexpr char kStatoNonNecessario[] =
    "Aggiornamento non necessario;\rla versione in uso è già aggiornata";
constexpr char kStatoErrore[] = "Aggiornamento interrotto da un errore.";
// The last status, briefly, of a download stopped by the exit button.
constexpr char kStatoInterrotto[] = "Aggiornamento interrotto.";
// Under the animated stage text once the exit button was pressed during the
// installation.
constexpr char kStatoChiusuraAlTermine[] =
    "La finestra si chiuderà al termine dell'aggiornamento.";

constexpr char kLogStart[] = "Start applicazione - file ini: ";
constexpr char kLogStop[] = "Stop applicazione ....- file ini: ";
constexpr char kLogPremutoEsci[] = "Premuto esci: ";
constexpr char kLogUscita[] = "uscita qdlulir";
constexpr char kLogErrore[] = "Errore: ";
constexpr char kLogTempNonRimossa[] = "Impossibile rimuovere la cartella temporanea: ";

constexpr char kConfigName[] = "cont.ini";
constexpr char kConfigOnC[] = "c:\\cont.ini";
constexpr char kLogFolder[] = "QdLOG";

constexpr std::array<const char*, 10> kFrameSuffix = {
    "", ".", "..", "...", "....", ".....", " ....", "  ...", "   ..", "    ."};

std::string TwoDigits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace

int ExitStatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUpdated:
      return 0;
    case Outcome::kNotUpdated:
    case Outcome::kUpdateElsewhere:
    case Outcome::kNotAvailable:
    case Outcome::kClosedEarly:
    case Outcome::kInterrupted:
      return 1;
    case Outcome::kNotFound:
      return 2;
    case Outcome::kRunning:
    case Outcome::kFailed:
      return 3;
    case Outcome::kNotNeeded:
      return 4;
  }
  return 3;
}

RunLog::FailureHandler LogFailureBox(Toolkit& toolkit) {
  return [&toolkit](const std::string& message) {
    toolkit.MsgBox(message, kMsgExclamation, kAppTitle);
  };
}

void Form1::Form_Load() {
  if (!StartUp()) {
    outcome_ = Outcome::kFailed;
    process_.EndProcess(ExitStatusOf(outcome_));
  }
  RunSequence();
}

// The command line (its quotes removed), the profile, C:\, the tool's own
// folder: the first that names a plain file, or "" when none does.
std::string Form1::FindConfigurationFile(const std::string& command_line) {
  Files& files = files_;
  std::string candidate;
  for (char c : command_line)
    if (c != '"') candidate += c;
  if (!candidate.empty() && IsPlainFile(files, candidate)) return candidate;
  candidate = JoinPath(process_.Environment("USERPROFILE"), kConfigName);
  if (IsPlainFile(files, candidate)) return candidate;
  candidate = kConfigOnC;
  if (IsPlainFile(files, candidate)) return candidate;
  candidate = JoinPath(process_.ExecutableFolder(), kConfigName);
  if (IsPlainFile(files, candidate)) return candidate;
  return {};
}

bool Form1::StartUp() {
  animation_.TestoVerifica = kTestoVerifica;
  animation_.TestoScarica = kTestoScarica;
  animation_.TestoAggiorna = kTestoAggiorna;
  found_.InCartellaProg = false;

  LocalTime today = clock_.Now();
  settings_.FileLog = "QdLuLir_" + std::to_string(today.year) + TwoDigits(today.month) +
                      TwoDigits(today.day) + ".LOG";

  settings_.FileIni = FindConfigurationFile(process_.CommandLine());
  if (settings_.FileIni.empty()) {
    toolkit_.MsgBox(kMsgNoConfig, kMsgExclamation, kMsgNoConfigTitle);
    return false;
  }

  settings_.PathDb = settings_file_.LeggiIni("LIROX", "PATHDB");

  const std::string default_log_folder =
      WithBackslash(JoinPath(process_.Environment("USERPROFILE"), kLogFolder));
  settings_.PathLog = default_log_folder;
  settings_file_.ScriviIni("MAIN", "PATHLOG", default_log_folder);
  std::string personal = settings_file_.LeggiIni("MAIN", "PATHLOGPERS");
  if (personal.empty()) {
    personal = default_log_folder;
    settings_file_.ScriviIni("MAIN", "PATHLOGPERS", default_log_folder);
  }
  settings_.PathLog = personal;

  if (!PathExists(files_, settings_.PathLog)) {
    try {
      files_.CreateFolder(settings_.PathLog);
    } catch (const RunError&) {
      // Reported by the first log line that cannot be written.
    }
  }
  log_.ScriviLog(kLogStart + settings_.FileIni);

  settings_.NomeDb = settings_file_.LeggiIni("LIROX", "DB");
  // A name of fewer than four characters is compared whole.
  if (!settings_.NomeDb.empty()) {
    const std::string& name = settings_.NomeDb;
    std::string suffix = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    if (UCase(suffix) != ".MDB") settings_.NomeDb += ".MDB";
  }

  settings_.TipoDb = settings_file_.LeggiIni("LIROX", "TIPODB");
  if (settings_.TipoDb.empty()) {
    settings_.TipoDb = settings_file_.LeggiIni("LIROX", "CONNECTION");
    settings_file_.ScriviIni("LIROX", "TIPODB", settings_.TipoDb);
  }
  return true;
}

void Form1::RunSequence() {
  Toolkit& toolkit = toolkit_;
  toolkit.SetText(Control::kLStato, "");
  toolkit.Show();
  toolkit.Refresh();

  bool found = false;
  try {
    found = stages_.VerificaAmbiente();
  } catch (const RunError& error) {
    ReportStageError(error.Describe());
    return;
  } catch (const std::exception& error) {
    ReportStageError(error.what());
    return;
  }
  // The user closed the window during the search: nothing more is started
  // and nothing more is shown.
  if (unloaded_) {
    outcome_ = Outcome::kClosedEarly;
    return;
  }
  if (!found) {
    outcome_ = Outcome::kNotFound;
    toolkit.MsgBox(kMsgNoInstallation, kMsgOkOnly, "");
    return;
  }
  animation_.PassoVerifica = -1;
  animation_.PassoScarica = 0;
  package_.NonDisponibile = 0;
  try {
    running_ = Running::kDownload;
    bool downloaded = stages_.ScaricaAggiornamenti();
    running_ = Running::kNone;
    bool installed = false;
    if (exit_.pressed) {
      ShowInterrupted();
    } else {
      if (downloaded) {
        animation_.PassoVerifica = -1;
        animation_.PassoScarica = -1;
        animation_.PassoAggiorna = 0;
        running_ = Running::kInstallation;
        try {
          installed = stages_.FaAggiornamenti();
        } catch (...) {
          running_ = Running::kNone;
          animation_.PassoAggiorna = -1;
          throw;
        }
        running_ = Running::kNone;
        animation_.PassoAggiorna = -1;
      }
      ShowOutcome(downloaded, installed);
    }
  } catch (const RunError& error) {
    running_ = Running::kNone;
    ReportStageError(error.Describe());
  } catch (const std::exception& error) {
    running_ = Running::kNone;
    ReportStageError(error.what());
  }
  DeleteRunFolder();
  if (leave_after_stage_) LeaveAfterStage();
}

void Form1::ShowInterrupted() {
  animation_.PassoScarica = -1;
  animation_.PassoAggiorna = -1;
  ShowFinalState(kStatoInterrotto, Outcome::kInterrupted);
}

void Form1::LeaveAfterStage() {
  if (unloaded_) return;
  log_.ScriviLog(kLogUscita);
  toolkit_.Unload();
}

void Form1::ShowOutcome(bool downloaded, bool installed) {
  Toolkit& toolkit = toolkit_;
  if (downloaded) {
    if (installed) {
      ShowFinalState(found_.InCartellaProg
                         ? std::string(kStatoEseguito) + kCr + kStatoNuovaVersione
                         : std::string(kStatoEseguito),
                     Outcome::kUpdated);
    } else {
      // Another run was updating one of the folders: nothing was touched,
      // and the program need not be closed anywhere.
      const bool elsewhere = !report_.CartellaOccupata.empty();
      toolkit.MsgBox(elsewhere ? kMsgAltroAggiornamento + report_.CartellaOccupata +
                                     kMsgAltroAggiornamentoFine
                               : std::string(kMsgCannotUpdate),
                     kMsgExclamation, kAppTitle);
      ShowFinalState(kStatoNonEseguito,
                     elsewhere ? Outcome::kUpdateElsewhere : Outcome::kNotUpdated);
    }
    return;
  }
  animation_.PassoScarica = -1;
  animation_.PassoAggiorna = -1;
  if (package_.NonDisponibile != 0)
    ShowFinalState(kStatoNonDisponibile, Outcome::kNotAvailable);
  else
    ShowFinalState(kStatoNonNecessario, Outcome::kNotNeeded);
}

void Form1::ShowFinalState(const std::string& status, Outcome outcome) {
  toolkit_.SetTimerInterval(0);
  toolkit_.SetMousePointer(kPointerDefault);
  toolkit_.SetText(Control::kLStato, status);
  outcome_ = outcome;
}

// A stage that failed with an error: logged, shown, and the run ends as a
// failure with the window still open.
void Form1::ReportStageError(const std::string& description) {
  Toolkit& toolkit = toolkit_;
  animation_.PassoVerifica = -1;
  animation_.PassoScarica = -1;
  animation_.PassoAggiorna = -1;
  log_.ScriviLog(kLogErrore + description);
  toolkit.MsgBox(std::string(kStatoErrore) + kCr + description, kMsgExclamation, kAppTitle);
  ShowFinalState(std::string(kStatoErrore) + kCr + description, Outcome::kFailed);
}

void Form1::DeleteRunFolder() {
  if (package_.PathTemp.empty()) return;
  Files& files = files_;
  try {
    // Everything goes, hidden files and sub-folders too; the run's lock
    // last, so the folder is never seen without it while it still holds
    // anything.
    EmptyFolder(files, package_.PathTemp, kFileBloccoEsecuzione);
    package_.PathTempLock.reset();
    files.RemoveFolder(package_.PathTemp);
  } catch (const RunError& error) {
    // Another run may have removed the emptied folder first.
    if (PathExists(files, package_.PathTemp))
      log_.ScriviLog(kLogTempNonRimossa + package_.PathTemp + " - " + error.Describe());
  }
  package_.PathTempLock.reset();
}

void Form1::Timer1_Timer() {
  int16_t* step = nullptr;
  const std::string* text = nullptr;
  if (animation_.PassoVerifica != -1) {
    step = &animation_.PassoVerifica;
    text = &animation_.TestoVerifica;
  } else if (animation_.PassoScarica != -1) {
    step = &animation_.PassoScarica;
    text = &animation_.TestoScarica;
  } else if (animation_.PassoAggiorna != -1) {
    step = &animation_.PassoAggiorna;
    text = &animation_.TestoAggiorna;
  }
  if (step != nullptr) {
    int16_t s = *step;
    if (s >= 0 && s <= 9) {
      std::string frame = *text + kFrameSuffix[s];
      if (leave_after_stage_ && running_ == Running::kInstallation)
        frame += std::string(kCr) + kStatoChiusuraAlTermine;
      toolkit_.SetText(Control::kLStato, frame);
    }
    *step = s < 9 ? static_cast<int16_t>(s + 1) : 0;
  }
  toolkit_.Refresh();
  toolkit_.DoEvents();
}

void Form1::C_eci_Click() {
  if (running_ != Running::kNone) {
    // Pressed once is enough; the window closes when the stage lets it.
    if (leave_after_stage_) return;
    leave_after_stage_ = true;
    log_.ScriviLog(std::string(kLogPremutoEsci) + (found_.InCartellaProg ? "True" : "False"));
    if (running_ == Running::kDownload) {
      exit_.pressed = true;
    } else {
      // A set of installations is never left half updated: the click is
      // acknowledged and the installation goes on.
      toolkit_.SetText(Control::kLStato, toolkit_.Text(Control::kLStato) + kCr +
                                             kStatoChiusuraAlTermine);
      toolkit_.Refresh();
    }
    return;
  }
  log_.ScriviLog(std::string(kLogPremutoEsci) + (found_.InCartellaProg ? "True" : "False"));
  log_.ScriviLog(kLogUscita);
  toolkit_.Unload();
}

void Form1::Form_Unload() {
  unloaded_ = true;
  // Closed by other means than the exit button during the download (the
  // window manager, the session ending): the download stops all the same.
  if (running_ == Running::kDownload) exit_.pressed = true;
  log_.ScriviLog(kLogStop + settings_.FileIni);
}

}  // namespace qd
