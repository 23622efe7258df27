// The download stage: a new run folder under the profile, the update
// package fetched into it and unpacked there, the version of the package's
// main executable read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "platform/version.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "unzip/c_unzip.h"
#include "unzip/m_unzip.h"
#include "update/package.h"
#include "update/package_signature.h"
#include "update/not_needed.h"
#include "update/shared_folders.h"

namespace qd {

inline constexpr char kLogScaricaAggiornamenti[] = "Scarica aggiornamenti";
inline constexpr char kLogScaricaDa[] = "Scarica da: ";
inline constexpr char kLogScaricaA[] = "Scarica a: ";
inline constexpr char kLogScaricoRiuscito[] = "Scarico riuscito ";
// With an update key: before the signature is fetched (with its address),
// once it verified, and with the cause when the package is refused.
inline constexpr char kLogVerificaFirma[] = "Verifica firma: ";
inline constexpr char kLogFirmaVerificata[] = "Firma verificata";
inline constexpr char kLogPacchettoNonVerificato[] = "Pacchetto non verificato: ";
inline constexpr char kMsgPacchettoNonVerificato[] =
    "Impossibile verificare il pacchetto di aggiornamento: non sarà installato.";
// Logged, with the reason, when the package arrived but cannot be unpacked.
inline constexpr char kLogPacchettoNonEstratto[] = "Pacchetto non estratto: ";
// The lines of an update that changes nothing, each followed by its detail.
inline constexpr char kLogRicordoIgnorato[] = "Pacchetto ricordato ignorato: ";
inline constexpr char kLogRicordoNonScritto[] = "Pacchetto non ricordato: ";
inline constexpr char kLogRichiestaCondizionata[] = "Richiesta condizionata: ";
inline constexpr char kLogPacchettoInvariato[] =
    "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato";
inline constexpr char kLogInstallazioniDiverse[] = "Installazioni diverse dall'elenco ricordato: ";
inline constexpr char kLogNonNecessario[] = "Aggiornamento non necessario: ";
inline constexpr char kLogNecessario[] = "Aggiornamento necessario: ";
inline constexpr char kMotivoDatabaseInSospeso[] =
    "l'ultimo aggiornamento non ha concluso la verifica del database; scarico completo";
inline constexpr char kLogVerificaNonRegistrata[] = "Installazioni verificate non registrate: ";
inline constexpr char kLogServerSenzaValidatori[] =
    "Il server non indica ETag né Last-Modified: il prossimo controllo riscaricherà il pacchetto";
// Logged when the exit button stopped the transfer or the unpacking.
inline constexpr char kLogScaricoInterrotto[] = "Scarico interrotto: premuto esci";
// What the progress line calls the two phases.
inline constexpr char kProgressScarico[] = "Scarico";
inline constexpr char kProgressEstrazione[] = "Estrazione";
// Logged, with what is wrong, when the package lacks what the installation
// needs or holds two files that land on one name.
inline constexpr char kLogPacchettoNonValido[] = "Pacchetto non valido: ";
// Logged, with the cause, when the transfer brought no package.
inline constexpr char kLogScaricoNonRiuscito[] = "Scarico non riuscito: ";
inline constexpr char kMsgErroreDownload[] =
    "Errore durante il download. Verificare che il collegamento ad internet sia funzionante";

// The body is written under this suffix and renamed once complete.
inline constexpr char kSuffissoParziale[] = ".part";
// Where the package lies on the update server.
inline constexpr char kUpdateFolder[] = "/trvcont/";
// Replaces the built-in package address when set and not empty.
inline constexpr char kUpdateUrlVariable[] = "QDLULIR_UPDATE_URL";

// The package address built into the program: scheme and host of the build,
// then kUpdateFolder and the package's name.
std::string BuiltInUpdateUrl();
// QDLULIR_UPDATE_URL when it is not empty, else the built-in address.
std::string UpdateUrl(Process& process);

// Year, month, day, hour, minute and second as plain decimals run together
// ("2026127105" + "9" for 7 December 2026 10:05:09), each from its own
// reading of the clock.
std::string RunStamp(Clock& clock);

class Download {
 public:
  // `package` receives what the download obtained; `found` and `settings`
  // tell where it would be installed; `exit` stops it; `signature` decides
  // whether the package must be signed.
  Download(const Installations& found, const Settings& settings, DownloadedPackage& package,
           const ExitRequest& exit, Log& log, Toolkit& toolkit, Files& files, Process& process,
           Clock& clock, Http& http, VersionInfo& versions, UnzipEnvironment& unzip,
           PackageSignature& signature)
      : found_(found),
        settings_(settings),
        package_(package),
        exit_(exit),
        log_(log),
        toolkit_(toolkit),
        files_(files),
        process_(process),
        clock_(clock),
        http_(http),
        versions_(versions),
        unzip_(unzip),
        signature_(signature) {}

  // Removes the run folders under USERPROFILE + "\QDtemp" that no live run
  // holds, creates the run's own folder USERPROFILE + "\QDtemp\" + the run
  // stamp (with a suffix "_2", "_3", ... when that name is taken), holds its
  // lock in PathTempLock and only then sets PathTemp to it,
  // fetches the package into PathTemp + "\VUVidedi.zip" and unpacks it
  // there. When a signature is required, the package is unpacked only once
  // its signature verified; a package that fails is deleted, its cause
  // logged and a message box shown. True when the package arrived and was
  // unpacked, VersioneScaricata then holding the version of its
  // "VUVidedi.exe"; false with NonDisponibile = 1 when it did not arrive,
  // was not verified, cannot be unpacked, has no plain "VUVidedi.exe" at its
  // root, or holds two entries that land on the name of one file the
  // installation takes (folders are not kept, so "a\VUVidedi.exe" and
  // "VUVidedi.exe" would both become the latter). The cause is logged.
  // Leaves the mouse pointer as the hourglass.
  //
  // False with NonDisponibile clear when the update would change nothing:
  // either the server answered 304 to the validators remembered from the
  // last package and every installed file matches that package's list (size
  // and CRC-32), or, after the download, every file the installation would
  // write is already byte for byte the same at its destination. No
  // installation folder is written or probed then. VersioneScaricata holds
  // the version of the package's (or the matching installed) "VUVidedi.exe".
  // The validators and list of a package that was unpacked are remembered
  // for the next run, in USERPROFILE + "\QDtemp\" + kFilePacchettoRicordato.
  // While kFileDatabaseInSospeso is there (an earlier installation did not
  // end its database step) nothing is asked conditionally and the result is
  // true whenever the package arrived, whatever the installations hold.
  //
  // The transfer and the unpacking run while the window handles its events
  // and shows their progress. When the exit button is pressed meanwhile,
  // they stop (within a fraction of a second), no partial file stays, the
  // interruption is logged and the result is false with NonDisponibile = 1.
  //
  // Throws RunError when a folder cannot be created, the package cannot be
  // written, the run folder has no room for the unpacked files (kErrDiskFull,
  // naming the folder), or the unzip library fails to run; PathTemp is set
  // by then when the run folder was made.
  bool ScaricaAggiornamenti();

  void SetLockWait(int milliseconds) { lock_wait_ms_ = milliseconds; }

  // After an installation of the package this stage unpacked succeeded:
  // records each installed file's size and time of last write with the
  // CRC-32 of the package's file (kFileInstallazioniVerificate), so that a
  // later 304 needs no reading of files that did not change. Never throws;
  // a record that cannot be written is logged.
  void RecordInstallations();

  // Fetches `sUrl` into the file `sFIle`. A blank URL does nothing. The body
  // goes to sFIle + ".part" (and to `check`, when given, as it arrives) and
  // is renamed to sFIle once it arrived whole.
  // A transfer failure or a status other than 2xx shows the download error
  // box and leaves no file; an empty body deletes an existing sFIle. Each of
  // these logs its cause. Sets
  // the hourglass pointer. Throws RunError when the file cannot be written.
  // A transfer stopped by the exit button leaves no file and shows nothing.
  // With `if_changed` not empty the request is conditional, and a 304
  // answer is no error: it leaves no file, shows nothing, and is returned
  // (a 304 to an unconditional request is an error status like any other).
  // Returns the response; status 0 when the transfer failed.
  HttpResponse HttpFile(const std::string& sUrl, const std::string& sFIle,
                        SignatureCheck* check = nullptr, const HttpValidators& if_changed = {});

 private:
  // Creates base + "\" + stamp, or the first free name with a suffix, and
  // takes its lock; sets PathTemp and PathTempLock.
  void CreateRunFolder(const std::string& base, const std::string& stamp);
  // Removes the run folders in `base` whose run is not alive.
  void RemoveStaleRunFolders(const std::string& base);
  void DeleteIfPresent(const std::string& path);
  // True when no signature is required (`check` is then unused) or the
  // package's verified; else deletes the package, logs the cause and shows
  // the message box. `check` stands for the package only when the last
  // HttpFile fed it as many bytes as the file holds; else the file is read
  // into a new check.
  bool PackageVerified(const std::string& url, const std::string& package, SignatureCheck* check);
  // Unpacks the package into PathTemp while the window stays alive; the
  // list of what it installs, from the archive's directory, goes to
  // `manifest` when it can be trusted.
  bool Unpack(const std::string& package, std::optional<std::vector<PackageFile>>& manifest);
  // The remembered package for `url`, or nothing (a bad one is logged).
  std::optional<RememberedPackage> LoadRemembered(const std::string& url);
  // Remembers the unpacked package for the next run, or forgets the last one
  // when the server gave nothing to ask it about. Never throws.
  void Remember(const std::string& url, const HttpValidators& validators,
                const std::optional<std::vector<PackageFile>>& manifest);
  // True when every installed file matches the remembered list; otherwise
  // logs the first that does not.
  bool InstallationsMatch(const RememberedPackage& remembered);
  // True when every file the installation would write from PathTemp is
  // already the same at its destination; logs the outcome of the comparison.
  bool NothingWouldChange();
  std::string RememberedPath() const;
  // The interruption by the exit button: logged, and the package counts as
  // not obtained.
  bool Interrupted();
  // A package the installation cannot take: `log_line` logged, and the
  // package counts as not obtained.
  bool NotObtained(const std::string& log_line);

  const Installations& found_;
  const Settings& settings_;
  DownloadedPackage& package_;
  const ExitRequest& exit_;
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  Process& process_;
  Clock& clock_;
  Http& http_;
  VersionInfo& versions_;
  UnzipEnvironment& unzip_;
  PackageSignature& signature_;
  int lock_wait_ms_ = kDefaultLockWaitMs;
  // The list of the package the last ScaricaAggiornamenti unpacked, when it
  // could be made.
  std::optional<std::vector<PackageFile>> manifest_;
  // Bytes the last HttpFile wrote to the file it stored and handed to its
  // check; 0 when it stored nothing.
  uint64_t hashed_ = 0;
};

// A name a run folder gets: the stamp's digits, with "_" and a number when
// the stamp was taken.
bool IsRunFolderName(const std::string& name);

}  // namespace qd
