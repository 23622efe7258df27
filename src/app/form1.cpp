#include "app/form1.h"

#include <array>
#include <optional>
#include <vector>

#include "app/window_texts.h"
#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

constexpr char kMsgNoConfig[] = "Impossibile trovare il file di configurazione";
constexpr char kMsgNoConfigTitle[] = "ATTENZIONE";
constexpr char kMsgNoInstallation[] = "no agg";

constexpr char kStatoErrore[] = "Aggiornamento interrotto da un errore.";
// Under the animated stage text once the exit button was pressed during the
// installation.
constexpr char kStatoChiusuraAlTermine[] =
    "La finestra si chiuderà al termine dell'aggiornamento.";

constexpr char kLogStart[] = "Start applicazione - file ini: ";
constexpr char kLogStop[] = "Stop applicazione ....- file ini: ";
constexpr char kLogPremutoEsci[] = "Premuto esci: ";
constexpr char kLogUscita[] = "uscita qdlulir";
constexpr char kLogErrore[] = "Errore: ";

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

  const Installations* found = nullptr;
  try {
    found = &stages_.VerificaAmbiente();
  } catch (const RunError& error) {
    ReportStageError(error.Describe());
    return;
  } catch (const std::exception& error) {
    ReportStageError(error.what());
    return;
  }
  // The user closed the window during the search: nothing more is started
  // and nothing more is shown.
  if (exit_.Get() == ExitRequest::State::kClosed) {
    outcome_ = Outcome::kClosedEarly;
    return;
  }
  if (!found->Found()) {
    outcome_ = Outcome::kNotFound;
    toolkit.MsgBox(kMsgNoInstallation, kMsgOkOnly, "");
    return;
  }
  animation_.PassoVerifica = -1;
  animation_.PassoScarica = 0;
  try {
    DownloadAndInstall(*found);
  } catch (const RunError& error) {
    ReportStageError(error.Describe());
  } catch (const std::exception& error) {
    ReportStageError(error.what());
  }
  stages_.RimuoviCartellaTemporanea();
  if (exit_.Get() == ExitRequest::State::kPressed) LeaveAfterStage();
}

void Form1::DownloadAndInstall(const Installations& found) {
  DownloadResult download = [&] {
    RunPhaseScope stoppable(phase_, RunPhase::kStoppable);
    return stages_.ScaricaAggiornamenti(found);
  }();
  std::optional<InstallationResult> installation;
  if (download.kind == DownloadResult::Kind::kObtained) {
    animation_.PassoVerifica = -1;
    animation_.PassoScarica = -1;
    animation_.PassoAggiorna = 0;
    try {
      // A set of installations is never left half updated: the exit button
      // stops the installation only while it waits for a folder or probes
      // the folders for the program in use (which publish so), never once
      // it writes.
      RunPhaseScope past(phase_, RunPhase::kPastNoReturn);
      installation = stages_.FaAggiornamenti(download.plan, std::move(download.lease));
    } catch (...) {
      animation_.PassoAggiorna = -1;
      throw;
    }
    animation_.PassoAggiorna = -1;
  }
  ShowConclusion(Conclude(download, installation, found_.InCartellaProg));
}

void Form1::LeaveAfterStage() {
  log_.ScriviLog(kLogUscita);
  toolkit_.Unload();
}

void Form1::ShowConclusion(const Conclusion& conclusion) {
  if (!conclusion.box.empty())
    toolkit_.MsgBox(conclusion.box, conclusion.box_style, conclusion.box_title);
  animation_.PassoScarica = -1;
  animation_.PassoAggiorna = -1;
  ShowFinalState(conclusion.status, conclusion.outcome);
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
  std::string message = kStatoErrore;
  message += kCr;
  message += description;
  toolkit.MsgBox(message, kMsgExclamation, kAppTitle);
  ShowFinalState(message, Outcome::kFailed);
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
      if (!animation_.Avviso.empty()) {
        frame += kCr;
        frame += animation_.Avviso;
      }
      if (exit_.Get() == ExitRequest::State::kPressed && phase_ == RunPhase::kPastNoReturn) {
        frame += kCr;
        frame += kStatoChiusuraAlTermine;
      }
      toolkit_.SetText(Control::kLStato, frame);
    }
    *step = s < 9 ? static_cast<int16_t>(s + 1) : 0;
  }
  toolkit_.Refresh();
  toolkit_.DoEvents();
}

void Form1::C_eci_Click() {
  if (phase_ != RunPhase::kIdle) {
    // Pressed once is enough; the window closes when the stage lets it.
    if (exit_.Requested()) return;
    exit_.Press();
    log_.ScriviLog(std::string(kLogPremutoEsci) + (found_.InCartellaProg ? "True" : "False"));
    if (phase_ == RunPhase::kPastNoReturn) {
      // A set of installations is never left half updated: the click is
      // acknowledged and the installation goes on. (While it waits for a
      // folder or probes the folders it has written nothing yet, and the
      // click ends the wait or the probe.)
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
  // Closed by any means: a download still running stops all the same.
  exit_.Close();
  log_.ScriviLog(kLogStop + settings_.FileIni);
}

}  // namespace qd
