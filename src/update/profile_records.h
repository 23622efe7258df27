// What a run keeps in the profile's "QDtemp" for the runs after it: the
// last package it obtained (its HTTP validators, the list of the files it
// installs and its version), the installed files as they were when last
// found equal to that package, and the mark of a database step left
// unfinished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "update/folder_record.h"
#include "update/installation_plan.h"
#include "update/record_text.h"

namespace qd {

// The remembered package, beside the run folders in the profile's "QDtemp".
inline constexpr char kFilePacchettoRicordato[] = "qdLuLir-pacchetto.txt";
// Installed files as they were when last found equal to the package, beside
// the remembered package: a file whose size and time of last write are still
// the ones recorded is taken as equal without being read again.
inline constexpr char kFileInstallazioniVerificate[] = "qdLuLir-installazioni.txt";

// The last package that passed every check, kept whole beside the
// remembered package: the next run fetches only what changed since.
inline constexpr char kFilePacchettoConservato[] = "qdLuLir-pacchetto.zip";
// With an update key: the signature the server gave the last package that
// passed every check, beside it.
inline constexpr char kFileFirmaConservata[] = "qdLuLir-pacchetto.zip.sig";

// What a run remembers of the last package it obtained.
struct RememberedPackage {
  std::string url;                 // where it came from
  HttpValidators validators;       // at least one of them set
  std::vector<PackageFile> files;  // at least one
  std::string version;             // of its "VUVidedi.exe", "" when it has none
  // The main executables of the installation folders the package was not
  // installed into, as they were when found holding a newer release (their
  // size and time of last write; no CRC-32): as long as one is still so,
  // its folder is current for this package.
  std::vector<InstalledFile> newer = {};
  bool operator==(const RememberedPackage& other) const {
    return url == other.url && validators.etag == other.validators.etag &&
           validators.last_modified == other.validators.last_modified && files == other.files &&
           version == other.version && newer == other.newer;
  }
};

// The installation folders of `folders` that `remembered` found holding a
// newer release and whose main executable is still as it was then.
std::vector<std::string> StillNewer(Files& files, const RememberedPackage& remembered,
                                    const std::vector<std::string>& folders);

// The text of the remembered file: a header line, the address, the
// validators, the version, one line per file, and a last line with the
// CRC-32 of all the lines before it, so that a file cut short or changed is
// recognised.
std::string FormatRemembered(const RememberedPackage& remembered);
// The remembered package in `text`; nothing, with `why` set, when the text
// is not one that FormatRemembered wrote (or was changed since).
std::optional<RememberedPackage> ParseRemembered(const std::string& text, std::string& why);

// Validators fit to be remembered and sent back: at least one, each short
// and without control characters.
bool UsableValidators(const HttpValidators& validators);

// The records of one profile, beside the run folder `run_folder` (whose
// folder holds them; a record is written in the run folder, then renamed
// into place, so that two runs of one profile never write the same file).
// It keeps nothing but where the records are: each stage of a run makes its
// own for the run folder it works in. Window's thread only: it logs.
class ProfileRecords {
 public:
  ProfileRecords(Files& files, Log& log, std::string run_folder)
      : files_(files), log_(log), run_folder_(std::move(run_folder)) {}
  // With the settings, the mark beside the database they name counts too
  // (DatabasePending).
  ProfileRecords(Files& files, Log& log, const Settings& settings, std::string run_folder)
      : files_(files), log_(log), settings_(&settings), run_folder_(std::move(run_folder)) {}

  // The remembered package for `url`, or nothing (a bad one is logged).
  std::optional<RememberedPackage> LoadPackage(const std::string& url);
  // Remembers the package the plan was made from for the next run, or
  // forgets the last one when the server gave nothing to ask it about; with
  // it the installation folders `left_newer` (each with its final "\") as
  // their main executables are now. Never throws.
  void RememberPackage(const std::string& url, const HttpValidators& validators,
                       const InstallationPlan& plan,
                       const std::vector<std::string>& left_newer = {});

  // Where the kept package lies (whether or not there is one).
  std::string KeptPackage() const { return Beside(kFilePacchettoConservato); }
  // True when a kept package lies there as a plain file of the run's own;
  // anything else at its name is set aside (logged and removed).
  bool KeptPackageUsable();
  // Keeps `package`, which passed every check, in place of the package kept
  // before: `sealed` (its bytes as they were checked, when given) named
  // (Files::NameSealed), else `package` linked (Files::Link) or else copied
  // into the run folder, then renamed into place, so that the kept package
  // is always one whole package. Never throws; a copy that cannot be made
  // is logged and the one kept before stays.
  void KeepPackage(const std::string& package, const SealedFile* sealed = nullptr);
  // Keeps `signature`, the one the package kept last verified with. Never
  // throws; one that cannot be written is logged and the one kept before
  // goes.
  void KeepSignature(const std::string& signature);
  // The kept signature; nothing when none is kept, or it is not a plain
  // file of the run's own of at most `max_bytes`.
  std::optional<std::string> KeptSignature(size_t max_bytes);

  // The recorded installed files; none when there is no record or it is not
  // one that this class wrote.
  std::vector<InstalledFile> LoadInstalled();
  // Records `installed`. False, with `why` set, when it could not be written.
  bool RecordInstalled(const std::vector<InstalledFile>& installed, std::string& why);
  // After the plan was installed: records each installed file's size and
  // time of last write with the CRC-32 of the package's file, so that a
  // later 304 needs no reading of files that did not change. Never throws; a
  // record that cannot be written is logged.
  void RecordInstallation(const InstallationPlan& plan);

  // The mark of an installation that copied files and has not ended its
  // database step: this profile's own, or (given the settings) the one any
  // workstation left beside the database for it (folder_record.h).
  bool DatabasePending();
  void MarkDatabasePending(const std::string& path_db);
  void ClearDatabasePending();

 private:
  std::string Beside(const std::string& name) const;
  // Writes `text` to the record `name` through the run folder.
  void WriteRecord(const std::string& name, const std::string& text);

  Files& files_;
  Log& log_;
  const Settings* settings_ = nullptr;
  std::string run_folder_;
};

}  // namespace qd
