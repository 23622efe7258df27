// qdlulir [--headless] [--] [cont.ini]: one update run.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/form1.h"
#include "app/outcome.h"
#include "app/test_checkpoints.h"
#include "app/update_key.h"
#include "app/update_stages.h"
#include "app/version.h"
#include "platform/backends.h"
#include "platform/console.h"
#include "platform/run_error.h"
#include "run/run_context.h"
#include "update/download.h"
#include "update/run_waits.h"

namespace {

// Printed to standard output by --help or -h, after which Run returns 0 before any backend, window
// or log exists. It lists the exit statuses that ExitStatusOf and kExitUsage produce, and the
// environment variables the run reads.
constexpr char kUsage[] =
    "Uso: qdlulir [--headless] [--] [percorso di cont.ini]\n"
    "\n"
    "Aggiorna VUVidedi: trova le installazioni, scarica il pacchetto di aggiornamento,\n"
    "lo installa e aggiorna il database. Ogni passo va nel log del giorno.\n"
    "Senza percorso, cont.ini si cerca nel profilo (USERPROFILE), poi in C:\\, poi\n"
    "nella cartella del programma.\n"
    "\n"
    "  --headless   nessuna finestra: i messaggi vanno sullo standard error, la\n"
    "               riga di stato sullo standard output, e il programma si chiude\n"
    "               da solo alla fine\n"
    "  --help       questo testo\n"
    "  --version    la versione\n"
    "  --           fine delle opzioni: ciò che segue è il percorso di cont.ini\n"
    "\n"
    "Stato d'uscita (con e senza finestra), e cosa fare:\n"
    "  0  aggiornato: niente\n"
    "  1  in uso: il programma è aperto da una cartella di installazione, o un\n"
    "     altro aggiornamento la teneva oltre l'attesa; chiuderlo ovunque e\n"
    "     riprovare\n"
    "  2  installazione non trovata: nessuna cartella di VUVidedi sulle unità\n"
    "  3  errore: il log dice quale (diritti, disco, database)\n"
    "  4  non necessario: le installazioni hanno già il contenuto del pacchetto\n"
    "  5  non disponibile: il server o la rete (404, 5xx, connessione, proxy);\n"
    "     riprovare più tardi\n"
    "  6  pacchetto rifiutato: firma, contenuto o versione più vecchia; il\n"
    "     fornitore deve pubblicarne uno valido\n"
    "  7  interrotto: il pulsante di uscita o SIGTERM; riprovare\n"
    "  64 riga di comando non capita (un'opzione che il programma non ha)\n"
    "\n"
    "I testi vanno alla console come caratteri; in un file o in una pipe sono in\n"
    "UTF-8, senza BOM, con righe chiuse da LF.\n"
    "\n"
    "Ambiente:\n"
    "  QDLULIR_UPDATE_URL         indirizzo del pacchetto, al posto di quello\n"
    "                             incorporato che --version mostra\n"
    "  QDLULIR_DRIVES             (Linux) tabella delle unità, es.\n"
    "                             C=/srv/c;D=/media/cd:cdrom (:cdrom: unità CD-ROM);\n"
    "                             senza: C: è / e ogni altro file system montato\n"
    "                             prende la lettera seguente\n"
    "  USERPROFILE                cartella del profilo (QDtemp, log, cont.ini); su\n"
    "                             Linux, se manca, HOME\n"
    "  COMPUTERNAME, USERNAME     la postazione e l'utente, nel nome del log quando\n"
    "                             PATHLOGPERS è fuori dal profilo (una cartella\n"
    "                             condivisa); su Linux, se mancano, il nome\n"
    "                             dell'host e USER\n"
    "  QDLULIR_LOCK_WAIT_MS       attesa massima, in millisecondi, per una cartella\n"
    "                             che un altro aggiornamento tiene bloccata: senza,\n"
    "                             finché l'altro aggiornamento è in corso, fino a\n"
    "                             10 minuti (20 secondi per la cartella QDtemp)\n"
    "  QDLULIR_MAX_PACKAGE_BYTES  dimensione massima del pacchetto in byte; può solo\n"
    "                             abbassare il limite della build\n"
    "  QDLULIR_LOW_SPEED_SECONDS  secondi su cui si misura la velocità minima di un\n"
    "                             trasferimento (60); può solo accorciarli, per le prove\n"
    "  QDLULIR_AVERAGE_RATE_SECONDS\n"
    "                             secondi dopo i quali un trasferimento che procede in\n"
    "                             media a meno di 8 KiB/s si interrompe (120); può solo\n"
    "                             accorciarli, per le prove\n"
    "  QDLULIR_RETRY_PAUSE_MS     pausa, in millisecondi, prima di chiedere di nuovo un\n"
    "                             trasferimento interrotto (500, poi doppia ogni volta);\n"
    "                             può solo accorciarla, per le prove\n"
    "  QDLULIR_OFFICE_STALL_MS    (con chiave) millisecondi per cui lo scarico di\n"
    "                             un'altra postazione nella cartella dell'ufficio può\n"
    "                             non crescere prima di scaricare in proprio (30000);\n"
    "                             può solo accorciarli, per le prove\n"
    "  QDLULIR_STATUS_DEADLINE_MS (Linux) millisecondi concessi a smbstatus per\n"
    "                             rispondere (5000); può solo accorciarli, per le\n"
    "                             prove\n"
    "  QDLULIR_TEST_PAUSES        solo per le prove: cartella in cui la fase di scarico\n"
    "                             segna il momento prima e quello dopo l'estrazione del\n"
    "                             pacchetto (file prima-estrazione, dopo-estrazione) e\n"
    "                             attende a ognuno che la prova tolga il segno\n"
    "  QDLULIR_CA_FILE            (Linux) file PEM delle autorità con cui verificare i\n"
    "                             server https, al posto di quelle del sistema\n"
    "  QDLULIR_UNZIP_THREADS      thread di decompressione (0-16), per le misure\n"
    "  DISPLAY                    (Linux) senza display il programma è headless\n"
    "  PATH                       (Linux) dove cercare smbstatus, che dice quali file\n"
    "                             un file server tiene aperti\n";

// One of these two lines goes into the --version text, chosen by whether BuiltInUpdateKey() is
// empty.
constexpr char kPackagesVerified[] =
    "Pacchetti verificati: si installa solo un pacchetto firmato con la chiave incorporata "
    "(ECDSA P-256, SHA-256).";
constexpr char kPackagesUnverified[] =
    "Pacchetti NON verificati: questa build non ha una chiave di firma (QDLULIR_UPDATE_KEY).";
// Shown only when a key is built in, followed by BuiltInUpdateKeyDigest().
constexpr char kKeyDigest[] = "Impronta della chiave (SHA-256 della SubjectPublicKeyInfo DER): ";
constexpr char kBuiltInAddress[] = "Indirizzo di aggiornamento incorporato: ";

// The version, whether packages are verified and against which key, and
// where the program looks for them unless QDLULIR_UPDATE_URL says otherwise.
std::string VersionText() {
  std::string text = std::string("qdlulir ") + qd::kVersionText + "\n";
  // With no built-in key, only the unverified line is written and no digest line follows.
  if (qd::BuiltInUpdateKey().empty()) {
    text += std::string(kPackagesUnverified) + "\n";
  } else {
    text += std::string(kPackagesVerified) + "\n";
    text += std::string(kKeyDigest) + std::string(qd::BuiltInUpdateKeyDigest()) + "\n";
  }
  // The built-in address is always the last line, whatever QDLULIR_UPDATE_URL holds, since
  // VersionText never reads the environment.
  return text + kBuiltInAddress + qd::BuiltInUpdateUrl() + "\n";
}

// Together with kSeeHelp this makes the message written to standard error for an unrecognised
// option; Run then returns kExitUsage.
constexpr char kUnknownOption[] = "qdlulir: opzione sconosciuta: ";
constexpr char kSeeHelp[] = "(qdlulir --help elenca le opzioni)\n";

// Parses the command line in one pass, then builds the run and blocks until the window closes.
// Options count only before "--". --help and --version end the run the moment they are met, even
// after other arguments. For example, "--headless -- -x.ini" sets headless and leaves arguments =
// {"-x.ini"}, while "-x.ini" alone is rejected with kExitUsage.
int Run(int argc, char** argv) {
  bool headless = false;
  bool options_ended = false;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Once "--" has been seen, even a second "--", "--help" or "--headless" is kept as a plain
    // argument.
    if (!options_ended && argument == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (argument == "--help" || argument == "-h")) {
      qd::WriteUserText(stdout, kUsage);
      return 0;
    }
    if (!options_ended && argument == "--version") {
      qd::WriteUserText(stdout, VersionText());
      return 0;
    }
    if (!options_ended && argument == "--headless") {
      headless = true;
      continue;
    }
    // An option this program does not have is never taken for the path of
    // cont.ini: the run would start on the settings found elsewhere.
    if (!options_ended && argument.size() > 1 && argument[0] == '-') {
      // Reached only before "--". A lone "-" does not get here, because the test needs more than
      // one character, so "-" is kept as a path.
      qd::WriteUserText(stderr, kUnknownOption + argument + "\n" + kSeeHelp);
      return qd::kExitUsage;
    }
    // Every remaining argument is handed on to CreateBackends, in order.
    arguments.push_back(argument);
  }

  // The backends are created only after parsing succeeds, so --help, --version and an unknown
  // option never touch the platform.
  std::unique_ptr<qd::Backends> backends = qd::CreateBackends(arguments);
  // The toolkit must exist before the log, because the log's failure handler shows its warning box
  // through this toolkit.
  std::unique_ptr<qd::Toolkit> toolkit = backends->CreateToolkit(headless);
  // The run's settings, log and state live here, from start-up to exit; the
  // window and the stages share them.
  qd::Settings settings;
  // Owned here and referenced by the form, the log context and the stages. It must outlive all of
  // them, which holds because it is declared before them.
  qd::RunState run;
  qd::Process& process = backends->GetProcess();
  // The log reads `settings`, which is still empty here. Form1::StartUp fills in FileLog and
  // PathLog later, before the first ScriviLog call.
  qd::RunLog log(backends->GetFiles(), backends->GetClock(), settings,
                 qd::LogFailureBox(*toolkit), &backends->GetCodePage(),
                 qd::LogWriter{process.Environment("USERPROFILE"),
                               process.Environment("COMPUTERNAME"),
                               process.Environment("USERNAME")});
  // Made once for the run and handed to the stages: how long the run waits
  // (as the environment may shorten it) and its checkpoints (which a test
  // may hold it at).
  std::unique_ptr<qd::Checkpoints> checkpoints =
      qd::CheckpointsFor(process, backends->GetFiles(), *toolkit, run.exit);
  // The waits are read from the environment once, here, so every stage sees the same limits for
  // the whole run.
  const qd::RunContext context{settings, log, *toolkit, backends->GetFiles(), run,
                               qd::RunWaitsFrom(process), *checkpoints};
  // Stages receive the built-in key. When it is empty, the packages go unverified, as --version
  // reports.
  qd::UpdateStages stages(*backends, context, qd::BuiltInUpdateKey());
  qd::Form1 form(*toolkit, backends->GetFiles(), backends->GetProcess(), backends->GetClock(),
                 backends->GetProfile(), settings, log, run, stages);
  // The form must be loaded as the window's event handler before Form_Load. The animation ticks
  // and the exit button that reach it during the sequence depend on this.
  toolkit->LoadWindow(form);
  // Runs start-up and the entire update sequence. If no configuration file is found, the process
  // ends inside this call through EndProcess, with the failed outcome's status.
  form.Form_Load();
  // Returns once the window is closed, either by the user or by the toolkit itself in headless
  // mode.
  toolkit->RunUntilClosed();
  // A window closed while the outcome is still kRunning maps to whatever status ExitStatusOf gives
  // that value.
  return qd::ExitStatusOf(form.GetOutcome());
}

}  // namespace

// Reports only errors that escape Run, prefixed with "qdlulir: ". Exceptions of other types are
// not caught here.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const qd::RunError& error) {
    qd::WriteUserText(stderr, "qdlulir: " + error.Describe() + "\n");
  } catch (const std::exception& error) {
    qd::WriteUserText(stderr, std::string("qdlulir: ") + error.what() + "\n");
  }
  // Reached only after one of the two handlers above has written its message.
  return qd::kExitFailed;
}
