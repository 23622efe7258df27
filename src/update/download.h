// The download stage: a new run folder under the profile, the update
// package fetched into it and unpacked there, the version of the package's
// main executable read.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "platform/version.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "unzip/m_unzip.h"

namespace qd {

inline constexpr char kLogScaricaAggiornamenti[] = "Scarica aggiornamenti";
inline constexpr char kLogScaricaDa[] = "Scarica da: ";
inline constexpr char kLogScaricaA[] = "Scarica a: ";
inline constexpr char kLogScaricoRiuscito[] = "Scarico riuscito ";
// Logged, with the reason, when the package arrived but cannot be unpacked.
inline constexpr char kLogPacchettoNonEstratto[] = "Pacchetto non estratto: ";
inline constexpr char kMsgErroreDownload[] =
    "Errore durante il download. Verificare che il collegamento ad internet sia funzionante";

inline constexpr char kCartellaBaseTemp[] = "\\QDtemp";
inline constexpr char kFilePacchetto[] = "\\VUVidedi.zip";
inline constexpr char kEseguibilePacchetto[] = "\\VUVidedi.exe";
// The body is written under this suffix and renamed once complete.
inline constexpr char kSuffissoParziale[] = ".part";
inline constexpr char kUpdatePath[] = "/trvcont/VUVidedi.zip";
// Replaces the built-in package address when set and not empty.
inline constexpr char kUpdateUrlVariable[] = "QDLULIR_UPDATE_URL";

// The package address built into the program: scheme and host of the build,
// then kUpdatePath.
std::string BuiltInUpdateUrl();
// QDLULIR_UPDATE_URL when it is not empty, else the built-in address.
std::string UpdateUrl(Process& process);

// Year, month, day, hour, minute and second as plain decimals run together
// ("2026127105" + "9" for 7 December 2026 10:05:09), each from its own
// reading of the clock.
std::string RunStamp(Clock& clock);

class Download {
 public:
  // `package` receives what the download obtained.
  Download(DownloadedPackage& package, Log& log, Toolkit& toolkit, Files& files, Process& process,
           Clock& clock, Http& http, VersionInfo& versions, UnzipEnvironment& unzip)
      : package_(package),
        log_(log),
        toolkit_(toolkit),
        files_(files),
        process_(process),
        clock_(clock),
        http_(http),
        versions_(versions),
        unzip_(unzip) {}

  // Sets PathTemp to USERPROFILE + "\QDtemp\" + the run stamp (with a
  // suffix "_2", "_3", ... when that folder already exists) and creates it,
  // fetches the package into PathTemp + "\VUVidedi.zip" and unpacks it
  // there. True when the package arrived and was unpacked, VersioneScaricata
  // then holding the version of its "VUVidedi.exe"; false with
  // NonDisponibile = 1 when it did not arrive or cannot be unpacked. Leaves
  // the mouse pointer as the hourglass.
  //
  // Throws RunError when a folder cannot be created, the package cannot be
  // written, or the unzip library fails to run; PathTemp is set by then.
  bool ScaricaAggiornamenti();

  // Fetches `sUrl` into the file `sFIle`. A blank URL does nothing. The body
  // goes to sFIle + ".part" and is renamed to sFIle once it arrived whole.
  // A transfer failure or a status other than 2xx shows the download error
  // box and leaves no file; an empty body deletes an existing sFIle. Sets
  // the hourglass pointer. Throws RunError when the file cannot be written.
  void HttpFile(const std::string& sUrl, const std::string& sFIle);

 private:
  // PathTemp + "\" + stamp, or the first free name with a suffix.
  std::string FreeRunFolder(const std::string& base, const std::string& stamp);
  void DeleteIfPresent(const std::string& path);

  DownloadedPackage& package_;
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  Process& process_;
  Clock& clock_;
  Http& http_;
  VersionInfo& versions_;
  UnzipEnvironment& unzip_;
};

}  // namespace qd
