#include "update/download.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "update/installation_plan.h"
#include "update/not_needed.h"
#include "update/package.h"
#include "update/package_unpack.h"
#include "update/partial_download.h"
#include "update/range_update.h"
#include "update/transfer.h"
#include "update/version_guard.h"
#include "update/window_pump.h"

namespace qd {
namespace {

constexpr char kLogScaricaAggiornamenti[] = "Scarica aggiornamenti";
constexpr char kLogScaricaDa[] = "Scarica da: ";
constexpr char kLogScaricaA[] = "Scarica a: ";
constexpr char kLogScaricoRiuscito[] = "Scarico riuscito ";
// With an update key: before the signature is fetched (with its address),
// once it verified, and with the cause when the package is refused.
constexpr char kLogVerificaFirma[] = "Verifica firma: ";
constexpr char kLogFirmaVerificata[] = "Firma verificata";
constexpr char kLogPacchettoNonVerificato[] = "Pacchetto non verificato: ";
constexpr char kMsgPacchettoNonVerificato[] =
    "Impossibile verificare il pacchetto di aggiornamento: non sarà installato.";
constexpr char kCambiatoDopoLaVerifica[] =
    "il file del pacchetto è cambiato dopo la verifica della firma";
constexpr char kLogRichiestaCondizionata[] = "Richiesta condizionata: ";
constexpr char kLogPacchettoInvariato[] =
    "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato";
constexpr char kLogNecessario[] = "Aggiornamento necessario: ";
constexpr char kMotivoDatabaseInSospeso[] =
    "l'ultimo aggiornamento non ha concluso la verifica del database; scarico completo";
// When a package was kept: why the package came whole after all, how the
// range update put it together, and what travelled.
constexpr char kLogScaricoCompleto[] = "Scarico completo: ";
constexpr char kMotivoRicompostoNonValido[] = "il pacchetto ricomposto non supera il controllo (";
constexpr char kLogRicomposto[] = "Pacchetto ricomposto per intervalli: ";
constexpr char kLogByteScaricati[] = "Byte scaricati: ";
constexpr char kLogByteRiutilizzati[] = ", riutilizzati dal pacchetto conservato: ";
// For tests only: a folder where the run marks the points below and waits
// there until the mark is gone (PauseForTests).
constexpr char kTestPausesVariable[] = "QDLULIR_TEST_PAUSES";
constexpr char kPausaPrimaEstrazione[] = "prima-estrazione";
constexpr char kPausaDopoEstrazione[] = "dopo-estrazione";
// Logged when the exit button stopped the transfer or the unpacking.
constexpr char kLogScaricoInterrotto[] = "Scarico interrotto: premuto esci";

// The conditions of a request as the log shows them.
std::string DescribeConditions(const HttpValidators& conditions) {
  std::string text;
  if (!conditions.etag.empty()) text = "If-None-Match " + conditions.etag;
  if (!conditions.last_modified.empty())
    text += (text.empty() ? "" : ", ") + std::string("If-Modified-Since ") +
            conditions.last_modified;
  return text;
}

}  // namespace

std::string BuiltInUpdateUrl() {
  return std::string(QDLULIR_UPDATE_SCHEME) + "://" + QDLULIR_UPDATE_HOST + kUpdateFolder +
         kPackageFile;
}

std::string UpdateUrl(Process& process) {
  std::string url = process.Environment(kUpdateUrlVariable);
  return url.empty() ? BuiltInUpdateUrl() : url;
}

DownloadResult Download::Interrupted() {
  log_.ScriviLog(kLogScaricoInterrotto);
  return DownloadResult::Interrupted();
}

DownloadResult Download::ScaricaAggiornamenti(const Installations& found) {
  log_.ScriviLog(kLogScaricaAggiornamenti);
  const std::string stamp = RunStamp(clock_);
  const std::string url = UpdateUrl(process_);

  folder_.Create(JoinPath(process_.Environment("USERPROFILE"), kRunFolderBase), stamp,
                 lock_wait_ms_);
  records_.SetRunFolder(folder_.Path());
  const std::string& temp = folder_.Path();
  const std::vector<std::string> folders = InstallationFolders(found);

  const std::string package = JoinPath(temp, kPackageFile);
  log_.ScriviLog(kLogScaricaDa + url);
  log_.ScriviLog(kLogScaricaA + package);

  // The server is asked whether the package changed since the one
  // remembered; when it did not, the installations are checked against that
  // package's list, and only a difference fetches the body after all.
  // An earlier installation of this profile that copied files and did not
  // end its database step is finished by a whole update: installations that
  // match the package do not end this run as not needed.
  const bool database_pending = records_.DatabasePending();
  if (database_pending) log_.ScriviLog(kLogNecessario + std::string(kMotivoDatabaseInSospeso));
  const std::optional<RememberedPackage> remembered =
      database_pending ? std::nullopt : records_.LoadPackage(url);
  HttpValidators conditions;
  if (remembered) {
    conditions = remembered->validators;
    log_.ScriviLog(kLogRichiestaCondizionata + DescribeConditions(conditions));
  }
  NotNeededCheck not_needed(files_, log_, records_);
  // A run killed in the middle of the transfer leaves it for the next one.
  PartialDownloads partials(files_, log_, temp);
  Transfer transfer(toolkit_, files_, http_, log_, exit_,
                    {&partials, FirstPauseFrom(process_.Environment(kRetryPauseVariable))});
  // With a key, the package is hashed while it streams in.
  std::unique_ptr<SignatureCheck> check = signature_.Required() ? signature_.Begin() : nullptr;
  Arrival arrival = Bring(transfer, url, package, conditions, check.get());
  HttpResponse& response = arrival.response;
  if (exit_.Requested()) return Interrupted();
  if (remembered && response.status == kHttpNotModified) {
    // Nothing was fetched, so nothing needs a signature.
    log_.ScriviLog(kLogPacchettoInvariato);
    InstallationPlan plan = MakeInstallationPlan(remembered->files, temp, folders, settings_.PathDb);
    // The installed files are the remembered package's own.
    plan.version = remembered->version;
    if (not_needed.MatchesRememberedList(plan))
      return DownloadResult::NotNeeded(DownloadResult::Way::kUnchangedOnServer, std::move(plan));
    check = signature_.Required() ? signature_.Begin() : nullptr;
    const TransferResult again = transfer.HttpFile(url, package, check.get());
    response = again.response;
    arrival.hashed = again.hashed;
    if (exit_.Requested()) return Interrupted();
  }

  if (!IsPlainFile(files_, package))
    return DownloadResult::NotAvailable(DownloadResult::Cause::kTransfer);
  log_.ScriviLog(kLogScaricoRiuscito);
  // Where the platform can, no process changes the package from here on:
  // what is checked is what is unpacked, and what is checked again after.
  files_.Hold(package);
  std::string signature = arrival.signature;
  const bool verified =
      arrival.rebuilt || PackageVerified(url, package, check.get(), arrival.hashed, signature);
  if (exit_.Requested()) return Interrupted();
  if (!verified) return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);

  // The file may change after its check: what is unpacked, and kept for the
  // next run, are the bytes sealed and hashed once more from the seal.
  std::unique_ptr<SealedFile> sealed;
  if (signature_.Required()) {
    sealed = SealVerified(package, signature);
    if (exit_.Requested()) return Interrupted();
    if (!sealed) return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);
  }
  const std::string source = sealed ? sealed->Path() : package;

  PauseForTests(kPausaPrimaEstrazione);
  PackageUnpacker unpacker(toolkit_, files_, log_, unzip_, versions_, signature_.Backend(), exit_);
  // A run that finds the folders held by another run waits here, before it
  // unpacks; the package's directory is read from the bytes the unpacking
  // reads.
  if (wait_) {
    BeforeUnpacking before =
        wait_->BeforeUnpack(unpacker.Listing(source), temp, folders, settings_, records_);
    switch (before.kind) {
      case BeforeUnpacking::Kind::kUnpack:
        break;
      case BeforeUnpacking::Kind::kCurrent:
        records_.RememberPackage(url, response.validators, before.plan);
        records_.KeepPackage(source);
        return DownloadResult::NotNeeded(DownloadResult::Way::kInstalledMeanwhile,
                                         std::move(before.plan));
      case BeforeUnpacking::Kind::kBusy:
        return DownloadResult::FolderBusy(before.busy);
      case BeforeUnpacking::Kind::kStopped:
        return DownloadResult::Interrupted();
    }
  }
  UnpackResult unpacked = unpacker.Unpack(package, temp, folders, settings_.PathDb, source);
  PauseForTests(kPausaDopoEstrazione);
  if (unpacked.kind == UnpackResult::Kind::kInterrupted) return Interrupted();
  if (unpacked.kind == UnpackResult::Kind::kRefused)
    return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);
  // A package never takes an installation back to an older release unless
  // it says so.
  VersionGuard guard(files_, versions_, log_);
  if (!guard.Apply(unpacked.plan, unpacked.declared_return))
    return DownloadResult::NotAvailable(DownloadResult::Cause::kOlder);
  // Only a package that passed every check on its way here and was unpacked
  // is remembered: its list is what the next run's 304 is trusted with.
  records_.RememberPackage(url, response.validators, unpacked.plan);
  records_.KeepPackage(source);
  if (!database_pending && not_needed.SameAsInstalled(unpacked.plan))
    return DownloadResult::NotNeeded(DownloadResult::Way::kSameAfterDownload,
                                     std::move(unpacked.plan));
  return DownloadResult::Obtained(std::move(unpacked.plan));
}

Download::Arrival Download::Bring(Transfer& transfer, const std::string& url,
                                  const std::string& package, const HttpValidators& conditions,
                                  SignatureCheck* check) {
  Arrival arrival;
  const std::string kept = records_.KeptPackage();
  if (!IsPlainFile(files_, kept)) {
    const TransferResult whole = transfer.HttpFile(url, package, check, conditions);
    arrival.response = whole.response;
    arrival.hashed = whole.hashed;
    return arrival;
  }
  RangeOutcome outcome =
      RangeUpdate(toolkit_, files_, http_, log_, exit_).Bring(url, conditions, kept, package);
  arrival.response = outcome.response;
  if (exit_.Requested() || outcome.kind == RangeOutcome::Kind::kInterrupted ||
      outcome.kind == RangeOutcome::Kind::kNotModified)
    return arrival;
  if (outcome.kind == RangeOutcome::Kind::kRebuilt) {
    // The rebuilt package must be the server's to the byte: a key's
    // signature says so; without a key, every entry's size and CRC-32.
    std::optional<std::string> fault;
    if (signature_.Required()) {
      fault = SignatureFault(url, package, check, 0, arrival.signature);
    } else {
      fault = ArchiveFault(toolkit_, unzip_, package, exit_);
    }
    if (exit_.Requested()) return arrival;
    if (!fault) {
      if (signature_.Required()) log_.ScriviLog(kLogFirmaVerificata);
      log_.ScriviLog(kLogRicomposto + std::to_string(outcome.changed_entries) + " voci cambiate su " +
                     std::to_string(outcome.entries) + ", " + std::to_string(outcome.requests) +
                     " richieste");
      log_.ScriviLog(kLogByteScaricati + std::to_string(outcome.fetched) + kLogByteRiutilizzati +
                     std::to_string(outcome.reused));
      arrival.rebuilt = true;
      return arrival;
    }
    files_.Delete(package);
    outcome.kind = RangeOutcome::Kind::kFallback;
    outcome.reason = kMotivoRicompostoNonValido + *fault + ")";
    outcome.changed = true;
  }
  log_.ScriviLog(kLogScaricoCompleto + outcome.reason);
  // A whole package a range request brought is hashed once it is in place.
  TransferResult whole;
  if (outcome.kind != RangeOutcome::Kind::kWhole) {
    whole = transfer.HttpFile(url, package, check, outcome.changed ? HttpValidators{} : conditions);
    arrival.response = whole.response;
    arrival.hashed = whole.hashed;
    outcome.fetched += whole.fetched;
  }
  if (IsPlainFile(files_, package))
    log_.ScriviLog(kLogByteScaricati + std::to_string(outcome.fetched) + kLogByteRiutilizzati +
                   std::to_string(whole.reused));
  return arrival;
}

bool Download::PackageVerified(const std::string& url, const std::string& package,
                               SignatureCheck* check, uint64_t hashed, std::string& signature) {
  if (!signature_.Required()) return true;
  const std::optional<std::string> failure = SignatureFault(url, package, check, hashed, signature);
  if (exit_.Requested()) return false;
  if (!failure) {
    log_.ScriviLog(kLogFirmaVerificata);
    return true;
  }
  return Refuse(package, *failure);
}

std::optional<std::string> Download::SignatureFault(const std::string& url,
                                                    const std::string& package,
                                                    SignatureCheck* check, uint64_t hashed,
                                                    std::string& signature) {
  log_.ScriviLog(kLogVerificaFirma + url + kSuffissoFirma);
  std::optional<std::string> failure;
  std::unique_ptr<SignatureCheck> anew;
  RunWithWindowAlive(toolkit_, [&] {
    // The hash made while the body streamed in stands for the file only when
    // it took as many bytes as the file holds; else the file is hashed anew.
    if (check && files_.FileSize(package) != hashed) {
      anew = signature_.Begin();
      check = anew.get();
      if (check)
        files_.ReadInPieces(package, [&](const char* data, size_t size) { check->Update(data, size); });
    }
    if (!check) {
      failure = PackageSignature::Verify(nullptr, {});
      return;
    }
    failure = signature_.Fetch(url, signature, exit_);
    if (!failure) failure = PackageSignature::Verify(check, signature);
  });
  return failure;
}

std::unique_ptr<SealedFile> Download::SealVerified(const std::string& package,
                                                  const std::string& signature) {
  std::unique_ptr<SealedFile> sealed;
  std::optional<std::string> failure;
  RunWithWindowAlive(toolkit_, [&] {
    sealed = files_.Seal(package);
    std::unique_ptr<SignatureCheck> check = signature_.Begin();
    if (check)
      files_.ReadInPieces(sealed->Path(),
                          [&](const char* data, size_t size) { check->Update(data, size); });
    failure = PackageSignature::Verify(check.get(), signature);
  });
  if (!failure && !exit_.Requested()) return sealed;
  sealed.reset();
  if (exit_.Requested()) return nullptr;
  Refuse(package, std::string(kCambiatoDopoLaVerifica) + " (" + *failure + ")");
  return nullptr;
}

void Download::PauseForTests(const char* point) {
  const std::string folder = process_.Environment(kTestPausesVariable);
  if (folder.empty()) return;
  const std::string mark = JoinPath(folder, point);
  files_.CreateNew(mark);
  RunWithWindowAlive(toolkit_, [&] {
    while (PathExists(files_, mark) && !exit_.Requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
}

bool Download::Refuse(const std::string& package, const std::string& cause) {
  log_.ScriviLog(kLogPacchettoNonVerificato + cause);
  // Nothing later in the run may take the refused file for a package.
  files_.Delete(package);
  toolkit_.MsgBox(kMsgPacchettoNonVerificato, kMsgExclamation, "");
  return false;
}

}  // namespace qd
