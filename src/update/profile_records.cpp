#include "update/profile_records.h"

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/folder_record.h"
#include "update/package.h"
#include "update/record_text.h"
#include "update/run_folder.h"

namespace qd {
namespace {

constexpr char kHeader[] = "qdLuLir pacchetto ricordato 1";
constexpr char kInstalledHeader[] = "qdLuLir installazioni verificate 1";
// A remembered package file is a few hundred bytes; a larger one is not ours.
constexpr size_t kMaxRememberedBytes = 64 * 1024;
// A record of installed files is a few kilobytes at most.
constexpr size_t kMaxInstalledBytes = 256 * 1024;
constexpr char kUrlKey[] = "url=";
constexpr char kEtagKey[] = "etag=";
constexpr char kLastModifiedKey[] = "last-modified=";
constexpr char kVersionKey[] = "versione=";
constexpr char kFileKey[] = "file=";
constexpr char kNewerKey[] = "piu-recente=";
constexpr const char* kLineEnd = kRecordLineEnd;
// Validators longer than this are not remembered: no real server sends them.
constexpr size_t kMaxValidatorLength = 512;

constexpr char kLogRicordoIgnorato[] = "Pacchetto ricordato ignorato: ";
constexpr char kLogRicordoNonScritto[] = "Pacchetto non ricordato: ";
constexpr char kLogPacchettoNonConservato[] = "Pacchetto non conservato: ";
constexpr char kLogVerificaNonRegistrata[] = "Installazioni verificate non registrate: ";
constexpr char kLogServerSenzaValidatori[] =
    "Il server non indica ETag né Last-Modified: il prossimo controllo riscaricherà il pacchetto";

// The installed-file lines of a record; nothing when the text is not a record.
std::optional<std::vector<InstalledFile>> ParseInstalled(const std::string& text) {
  std::string why;
  std::optional<std::vector<std::string>> lines = Unsealed(text, why);
  if (text.size() > kMaxInstalledBytes || !lines || lines->empty() ||
      (*lines)[0] != kInstalledHeader)
    return std::nullopt;
  // file=<size> <time of last write> <crc> <path>
  std::vector<InstalledFile> installed;
  for (size_t i = 1; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    std::string rest;
    if (!StartsWith(line, kFileKey, rest)) return std::nullopt;
    const std::vector<std::string> fields = SplitFields(rest, 4);
    InstalledFile file;
    if (fields.size() != 4 || !ParseDecimal(fields[0], file.size) ||
        !ParseDecimal(fields[1], file.written) || !ParseHex8(fields[2], file.crc))
      return std::nullopt;
    file.path = fields[3];
    installed.push_back(file);
  }
  return installed;
}

// "<size> <CRC-32> <name>": a package file as the remembered package lists it.
std::string PackageFileText(const PackageFile& file) {
  return std::to_string(file.size) + " " + CrcText(file.crc) + " " + file.name;
}

bool ParsePackageFileText(const std::string& text, PackageFile& file) {
  const std::vector<std::string> fields = SplitFields(text, 3);
  if (fields.size() != 3 || !ParseDecimal(fields[0], file.size) || !ParseHex8(fields[1], file.crc))
    return false;
  file.name = fields[2];
  return true;
}

}  // namespace

bool UsableValidators(const HttpValidators& validators) {
  if (validators.Empty()) return false;
  for (const std::string* value : {&validators.etag, &validators.last_modified})
    if (value->size() > kMaxValidatorLength || HasControl(*value)) return false;
  return true;
}

std::string FormatRemembered(const RememberedPackage& remembered) {
  std::string text = kHeader;
  text += kLineEnd;
  text += kUrlKey + remembered.url + kLineEnd;
  text += kEtagKey + remembered.validators.etag + kLineEnd;
  text += kLastModifiedKey + remembered.validators.last_modified + kLineEnd;
  text += kVersionKey + remembered.version + kLineEnd;
  for (const PackageFile& file : remembered.files)
    text += kFileKey + PackageFileText(file) + kLineEnd;
  // <size> <time of last write> <path>
  for (const InstalledFile& newer : remembered.newer)
    text += kNewerKey + std::to_string(newer.size) + " " + std::to_string(newer.written) + " " +
            newer.path + kLineEnd;
  return Sealed(text);
}

std::optional<RememberedPackage> ParseRemembered(const std::string& text, std::string& why) {
  std::optional<std::vector<std::string>> unsealed = Unsealed(text, why);
  if (!unsealed) return std::nullopt;
  const std::vector<std::string>& lines = *unsealed;
  RememberedPackage remembered;
  std::string rest;
  if (lines.size() < 6 || lines[0] != kHeader || !StartsWith(lines[1], kUrlKey, remembered.url) ||
      !StartsWith(lines[2], kEtagKey, remembered.validators.etag) ||
      !StartsWith(lines[3], kLastModifiedKey, remembered.validators.last_modified) ||
      !StartsWith(lines[4], kVersionKey, remembered.version)) {
    why = "intestazione non riconosciuta";
    return std::nullopt;
  }
  if (!UsableValidators(remembered.validators)) {
    why = "nessun ETag o Last-Modified utilizzabile";
    return std::nullopt;
  }
  for (size_t i = 5; i < lines.size(); ++i) {
    if (StartsWith(lines[i], kNewerKey, rest)) {
      const std::vector<std::string> fields = SplitFields(rest, 3);
      InstalledFile newer;
      if (fields.size() != 3 || !ParseDecimal(fields[0], newer.size) ||
          !ParseDecimal(fields[1], newer.written) || HasControl(fields[2])) {
        why = "riga di installazione più recente non riconosciuta";
        return std::nullopt;
      }
      newer.path = fields[2];
      remembered.newer.push_back(newer);
      continue;
    }
    PackageFile file;
    if (!StartsWith(lines[i], kFileKey, rest) || !ParsePackageFileText(rest, file)) {
      why = "riga di file non riconosciuta";
      return std::nullopt;
    }
    if (!IsInstalledName(file.name)) {
      why = "il file " + file.name + " non è tra quelli installati";
      return std::nullopt;
    }
    remembered.files.push_back(file);
  }
  if (remembered.files.empty()) {
    why = "nessun file";
    return std::nullopt;
  }
  return remembered;
}

std::vector<std::string> StillNewer(Files& files, const RememberedPackage& remembered,
                                    const std::vector<std::string>& folders) {
  std::vector<std::string> still;
  for (const std::string& folder : folders) {
    const std::string executable = folder + kMainExecutable;
    for (const InstalledFile& newer : remembered.newer) {
      if (!EqualsIgnoreCase(newer.path, executable)) continue;
      try {
        const std::optional<InstalledFile> now = InstalledNow(files, executable, 0);
        if (now && now->size == newer.size && now->written == newer.written)
          still.push_back(folder);
      } catch (const RunError&) {
        // Unreadable: compared with the package as any other folder.
      }
      break;
    }
  }
  return still;
}

std::string ProfileRecords::Beside(const std::string& name) const {
  return BesideRunFolder(run_folder_, name);
}

void ProfileRecords::WriteRecord(const std::string& name, const std::string& text) {
  // Written in the run's own folder, so two runs of one profile never write
  // the same file and an interrupted write goes with the folder; then
  // renamed into place whole.
  const std::string partial = JoinPath(run_folder_, name);
  try {
    {
      std::unique_ptr<OwnFile> file = OpenOwnSettingAside(files_, log_, partial, OwnOpen::kReplace);
      file->Append(text);
      file->Flush();
    }
    // A link at the record's name is replaced, never written through.
    files_.Rename(partial, Beside(name));
  } catch (const RunError&) {
    DeleteBestEffort(files_, log_, partial);
    throw;
  }
}

std::optional<RememberedPackage> ProfileRecords::LoadPackage(const std::string& url) {
  const std::string path = Beside(kFilePacchettoRicordato);
  std::string why;
  std::string text;
  try {
    std::unique_ptr<OwnFile> file = OpenOwnSettingAside(files_, log_, path, OwnOpen::kRead);
    if (!file) return std::nullopt;
    text = file->Read(0, kMaxRememberedBytes + 1);
  } catch (const RunError& error) {
    why = error.Describe();
  }
  if (why.empty() && text.size() > kMaxRememberedBytes) why = "file troppo grande";
  if (why.empty()) {
    if (std::optional<RememberedPackage> remembered = ParseRemembered(text, why)) {
      if (remembered->url == url) return remembered;
      why = "riguarda un altro indirizzo (" + remembered->url + ")";
    }
  }
  log_.ScriviLog(kLogRicordoIgnorato + why + " - " + path);
  return std::nullopt;
}

void ProfileRecords::RememberPackage(const std::string& url, const HttpValidators& validators,
                                     const InstallationPlan& plan,
                                     const std::vector<std::string>& left_newer) {
  const std::string path = Beside(kFilePacchettoRicordato);
  try {
    if (!UsableValidators(validators)) {
      // Nothing to ask the server next time: the next run downloads.
      if (validators.Empty()) log_.ScriviLog(kLogServerSenzaValidatori);
      DeleteBestEffort(files_, log_, path);
      return;
    }
    RememberedPackage remembered{url, validators, plan.files, plan.version};
    for (const std::string& folder : left_newer) {
      // A folder whose executable cannot be stamped is compared again next time.
      const std::string executable = folder + kMainExecutable;
      try {
        std::optional<InstalledFile> now = InstalledNow(files_, executable, 0);
        if (now && !HasControl(executable)) remembered.newer.push_back(*now);
      } catch (const RunError&) {
      }
    }
    WriteRecord(kFilePacchettoRicordato, FormatRemembered(remembered));
  } catch (const RunError& error) {
    log_.ScriviLog(kLogRicordoNonScritto + error.Describe());
  }
}

void ProfileRecords::KeepPackage(const std::string& package, const SealedFile* sealed) {
  const std::string partial = JoinPath(run_folder_, kFilePacchettoConservato);
  try {
    // Whole on disk or not at all is not needed: a kept package is only
    // ever a source of spans the new package's checks cover. The checked
    // bytes' seal named, or the package itself under a second name, where
    // the volume allows (the run folder and the profile lie on one), no
    // byte written; else a copy.
    if (!(sealed && files_.NameSealed(*sealed, partial)) && !files_.Link(package, partial))
      files_.CopyUnflushed(package, partial);
    files_.Rename(partial, KeptPackage());
  } catch (const RunError& error) {
    DeleteBestEffort(files_, log_, partial);
    log_.ScriviLog(kLogPacchettoNonConservato + error.Describe());
  }
}

void ProfileRecords::KeepSignature(const std::string& signature) {
  try {
    WriteRecord(kFileFirmaConservata, signature);
  } catch (const RunError& error) {
    log_.ScriviLog(kLogPacchettoNonConservato + error.Describe());
    DeleteBestEffort(files_, log_, Beside(kFileFirmaConservata));
  }
}

std::optional<std::string> ProfileRecords::KeptSignature(size_t max_bytes) {
  try {
    std::unique_ptr<OwnFile> file =
        OpenOwnSettingAside(files_, log_, Beside(kFileFirmaConservata), OwnOpen::kRead);
    if (!file) return std::nullopt;
    std::string bytes = file->Read(0, max_bytes + 1);
    if (bytes.size() > max_bytes) return std::nullopt;
    return bytes;
  } catch (const RunError&) {
    return std::nullopt;
  }
}

bool ProfileRecords::KeptPackageUsable() {
  try {
    return OpenOwnSettingAside(files_, log_, KeptPackage(), OwnOpen::kRead) != nullptr;
  } catch (const RunError&) {
    return false;
  }
}

std::vector<InstalledFile> ProfileRecords::LoadInstalled() {
  const std::string path = Beside(kFileInstallazioniVerificate);
  try {
    std::unique_ptr<OwnFile> file = OpenOwnSettingAside(files_, log_, path, OwnOpen::kRead);
    if (!file) return {};
    return ParseInstalled(file->Read(0, kMaxInstalledBytes + 1))
        .value_or(std::vector<InstalledFile>{});
  } catch (const RunError&) {
    return {};
  }
}

bool ProfileRecords::RecordInstalled(const std::vector<InstalledFile>& installed,
                                     std::string& why) {
  std::string text = kInstalledHeader;
  text += kLineEnd;
  for (const InstalledFile& file : installed) {
    if (HasControl(file.path)) {
      why = "nome non registrabile: " + file.path;
      return false;
    }
    text += kFileKey + std::to_string(file.size) + " " + std::to_string(file.written) + " " +
            CrcText(file.crc) + " " + file.path + kLineEnd;
  }
  try {
    WriteRecord(kFileInstallazioniVerificate, Sealed(text));
  } catch (const RunError& error) {
    why = error.Describe();
    return false;
  }
  return true;
}

void ProfileRecords::RecordInstallation(const InstallationPlan& plan) {
  std::vector<InstalledFile> installed;
  std::string why;
  try {
    for (const FileCopy& copy : plan.AllCopies()) {
      std::optional<InstalledFile> stamp = InstalledNow(files_, copy.to, copy.file.crc);
      // Only what is there as the package has it is recorded.
      if (stamp && stamp->size == copy.file.size) installed.push_back(*stamp);
    }
    if (RecordInstalled(installed, why)) return;
  } catch (const RunError& error) {
    why = error.Describe();
  }
  log_.ScriviLog(kLogVerificaNonRegistrata + why);
}

bool ProfileRecords::DatabasePending() {
  try {
    // Only the run's own mark counts; anything else at its name is set aside.
    if (OpenOwnSettingAside(files_, log_, Beside(kFileDatabaseInSospeso), OwnOpen::kRead))
      return true;
  } catch (const RunError&) {
    return true;  // a mark that cannot be read or removed is taken as there
  }
  if (settings_ == nullptr || IsBlank(settings_->PathDb) || settings_->NomeDb.empty()) return false;
  return DatabasePendingIn(files_, WithBackslash(settings_->PathDb), settings_->NomeDb);
}

void ProfileRecords::MarkDatabasePending(const std::string& path_db) {
  std::unique_ptr<OwnFile> file =
      OpenOwnSettingAside(files_, log_, Beside(kFileDatabaseInSospeso), OwnOpen::kReplace);
  file->Append("Verifica del database in sospeso: " + path_db + "\r\n");
  file->Flush();
}

void ProfileRecords::ClearDatabasePending() {
  // Left behind, it costs the next run a whole update, nothing more.
  DeleteBestEffort(files_, log_, Beside(kFileDatabaseInSospeso));
}

}  // namespace qd
