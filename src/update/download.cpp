#include "update/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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
constexpr char kLogRipresoNonValido[] =
    "Scarico ripreso da un'esecuzione precedente non valido, riscaricato per intero (";
constexpr char kLogProfiloNonRiusato[] =
    "Esecuzione con più diritti del proprietario del profilo: pacchetto conservato e scarichi "
    "parziali non riutilizzati";
constexpr char kLogPacchettoNonVerificato[] = "Pacchetto non verificato: ";
constexpr char kMsgPacchettoNonVerificato[] =
    "Impossibile verificare il pacchetto di aggiornamento: non sarà installato.";
constexpr char kCambiatoDopoLaVerifica[] =
    "il file del pacchetto è cambiato dopo la verifica della firma";
constexpr char kLogRichiestaCondizionata[] = "Richiesta condizionata: ";
constexpr char kLogPacchettoInvariato[] =
    "Pacchetto invariato sul server (304): confronto delle installazioni con l'elenco ricordato";
constexpr char kLogNecessario[] = "Aggiornamento necessario: ";
constexpr char kLogInstallazionePiuRecente[] =
    "Installazione più recente del pacchetto, lasciata com'è: ";
constexpr char kComeAllaVerificaPrecedente[] = " (come alla verifica precedente)";
constexpr char kMotivoDatabaseInSospeso[] =
    "l'ultimo aggiornamento non ha concluso la verifica del database; scarico completo";
// When a package was kept: why the package came whole after all, how the
// range update put it together, and what travelled.
constexpr char kLogScaricoCompleto[] = "Scarico completo: ";
constexpr char kMotivoRicompostoNonValido[] = "il pacchetto ricomposto non supera il controllo (";
constexpr char kLogRicomposto[] = "Pacchetto ricomposto per intervalli: ";
constexpr char kLogByteScaricati[] = "Byte scaricati: ";
constexpr char kLogByteRiutilizzati[] = ", riutilizzati dal pacchetto conservato: ";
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
  std::string url = QDLULIR_UPDATE_SCHEME;
  for (const char* part : {"://", QDLULIR_UPDATE_HOST, kUpdateFolder, kPackageFile}) url += part;
  return url;
}

std::string UpdateUrl(Process& process) {
  std::string url = process.Environment(kUpdateUrlVariable);
  return url.empty() ? BuiltInUpdateUrl() : url;
}

// A check whose bytes go into a seal as they are hashed, in the same order,
// on the check's thread. A seal that cannot be written is dropped: the
// package is then sealed once verified (SealVerified).
class Download::SealingCheck final : public SignatureCheck {
 public:
  SealingCheck(std::unique_ptr<SignatureCheck> check, std::unique_ptr<SealWriter> seal)
      : check_(std::move(check)), seal_(std::move(seal)) {}
  void Update(const char* data, size_t size) override {
    if (seal_) {
      try {
        seal_->Write(data, size);
        sealed_ += size;
      } catch (const RunError&) {
        seal_.reset();
      }
    }
    check_->Update(data, size);
  }
  SignatureVerdict Finish(const std::string& signature) override {
    return check_->Finish(signature);
  }
  // The seal, once the check is done, when it holds the `bytes` the check
  // took and nothing else (with the permissions and the time of last write
  // of `like`); else nothing. Asked once.
  std::unique_ptr<SealedFile> Keep(uint64_t bytes, const std::string& like) {
    std::unique_ptr<SealWriter> seal = std::move(seal_);
    if (!seal || sealed_ != bytes) return nullptr;
    try {
      return seal->Keep(like);
    } catch (const RunError&) {
      return nullptr;
    }
  }

 private:
  std::unique_ptr<SignatureCheck> check_;
  std::unique_ptr<SealWriter> seal_;
  uint64_t sealed_ = 0;
};

DownloadResult Download::Interrupted() {
  run_.log.ScriviLog(kLogScaricoInterrotto);
  return DownloadResult::Interrupted();
}

DownloadResult Download::ScaricaAggiornamenti(const Installations& found) {
  run_.log.ScriviLog(kLogScaricaAggiornamenti);
  Step<Place> prepared = Prepare(found);
  if (auto* end = std::get_if<DownloadResult>(&prepared)) return std::move(*end);
  const Place& place = std::get<Place>(prepared);
  Step<Arrival> arrival = Fetch(place);
  if (auto* end = std::get_if<DownloadResult>(&arrival)) return std::move(*end);
  Step<Verified> verified = Verify(place, std::get<Arrival>(arrival));
  if (auto* end = std::get_if<DownloadResult>(&verified)) return std::move(*end);
  Step<Unpacked> unpacked = Unpack(place, std::get<Verified>(verified));
  if (auto* end = std::get_if<DownloadResult>(&unpacked)) return std::move(*end);
  return Conclude(place, std::get<Verified>(verified), std::move(std::get<Unpacked>(unpacked)));
}

Download::Step<Download::Place> Download::Prepare(const Installations& found) {
  Place place;
  const std::string stamp = RunStamp(tools_.clock);
  place.url = UpdateUrl(tools_.process);
  if (!folder_.Create(JoinPath(tools_.process.Environment("USERPROFILE"), kRunFolderBase), stamp,
                      run_.waits.run_folder_lock_ms, [this] { return Stopped(); }))
    return Interrupted();
  place.folder = folder_.Path();
  place.folders = InstallationFolders(found);
  place.package = JoinPath(place.folder, kPackageFile);
  run_.log.ScriviLog(kLogScaricaDa + place.url);
  run_.log.ScriviLog(kLogScaricaA + place.package);

  // The server is asked whether the package changed since the one
  // remembered; when it did not, the installations are checked against that
  // package's list, and only a difference fetches the body after all.
  // An earlier installation of this profile that copied files and did not
  // end its database step is finished by a whole update: installations that
  // match the package do not end this run as not needed.
  if (!tools_.signature.Required() &&
      run_.files.RunsAboveOwnerOf(tools_.process.Environment("USERPROFILE"))) {
    place.reuse_profile_bytes = false;
    run_.log.ScriviLog(kLogProfiloNonRiusato);
  }
  ProfileRecords records = Records();
  place.database_pending = records.DatabasePending();
  if (place.database_pending)
    run_.log.ScriviLog(kLogNecessario + std::string(kMotivoDatabaseInSospeso));
  if (!place.database_pending) place.remembered = records.LoadPackage(place.url);
  if (place.remembered) {
    place.conditions = place.remembered->validators;
    run_.log.ScriviLog(kLogRichiestaCondizionata + DescribeConditions(place.conditions));
  }
  return place;
}

Download::Step<Download::Arrival> Download::Fetch(const Place& place) {
  // A run killed in the middle of the transfer leaves it for the next one.
  PartialDownloads partials(run_.files, run_.log, place.folder, place.reuse_profile_bytes);
  Transfer transfer(run_.toolkit, run_.files, tools_.http, run_.log, run_.state.exit,
                    {&partials, run_.waits.first_retry_pause});
  // With a key, the package is hashed while it streams in, and sealed as
  // it is hashed.
  std::unique_ptr<SignatureCheck> check = BeginSealingCheck(place.folder);
  Arrival arrival = Bring(transfer, place, check.get());
  arrival.check = std::move(check);
  if (Stopped()) return Interrupted();
  if (place.remembered && arrival.response.status == kHttpNotModified) {
    if (std::optional<DownloadResult> unchanged = UnchangedOnServer(place))
      return std::move(*unchanged);
    arrival.check = BeginSealingCheck(place.folder);
    const TransferResult again = transfer.HttpFile(place.url, place.package, arrival.check.get());
    arrival.response = again.response;
    arrival.hashed = again.hashed;
    if (Stopped()) return Interrupted();
  }
  if (arrival.resumed > 0 && IsPlainFile(run_.files, place.package))
    CheckResumed(transfer, place, arrival);
  if (Stopped()) return Interrupted();
  if (!IsPlainFile(run_.files, place.package))
    return DownloadResult::NotAvailable(DownloadResult::Cause::kTransfer);
  arrival.mark = run_.files.ChangeMark(place.package);
  run_.log.ScriviLog(kLogScaricoRiuscito);
  return arrival;
}

std::optional<DownloadResult> Download::UnchangedOnServer(const Place& place) {
  // Nothing was fetched, so nothing needs a signature.
  run_.log.ScriviLog(kLogPacchettoInvariato);
  // A folder the package was not installed into, as it held a newer
  // release, is current for it while that release is still there.
  const std::vector<std::string> newer = StillNewer(run_.files, *place.remembered, place.folders);
  std::vector<std::string> folders;
  for (const std::string& folder : place.folders) {
    if (std::find(newer.begin(), newer.end(), folder) == newer.end()) {
      folders.push_back(folder);
    } else {
      run_.log.ScriviLog(kLogInstallazionePiuRecente + folder + kComeAllaVerificaPrecedente);
    }
  }
  InstallationPlan plan = MakeInstallationPlan(place.remembered->files, place.folder, folders,
                                               run_.settings.PathDb);
  // The installed files are the remembered package's own.
  plan.version = place.remembered->version;
  ProfileRecords records = Records();
  if (!NotNeededCheck(run_.files, run_.log, records).MatchesRememberedList(plan))
    return std::nullopt;
  return DownloadResult::NotNeeded(DownloadResult::Way::kUnchangedOnServer, std::move(plan));
}

Download::Step<Download::Verified> Download::Verify(const Place& place, const Arrival& arrival) {
  // Where the platform can, no process changes the package from here on:
  // what is checked is what is unpacked, and what is checked again after.
  run_.files.Hold(place.package);
  std::string signature = arrival.signature;
  bool streamed = false;
  const bool verified = arrival.rebuilt || arrival.verified ||
                        PackageVerified(place.url, place.package, arrival.check.get(),
                                        arrival.hashed, signature, &streamed);
  if (Stopped()) return Interrupted();
  if (!verified) return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);

  // The file may change after its check: what is unpacked, and kept for the
  // next run, are the bytes sealed and hashed once more from the seal.
  Verified result;
  result.validators = arrival.response.validators;
  if (tools_.signature.Required()) {
    // The bytes the verified hash took, sealed as they were hashed: not
    // copied, nor hashed again. A package file written or replaced since it
    // came is sealed and hashed anew instead, and so refused.
    auto* sealing = dynamic_cast<SealingCheck*>(arrival.check.get());
    if (streamed && sealing && arrival.mark &&
        run_.files.ChangeMark(place.package) == arrival.mark)
      result.sealed = sealing->Keep(arrival.hashed, place.package);
    if (!result.sealed) result.sealed = SealVerified(place.package, signature);
    if (Stopped()) return Interrupted();
    if (!result.sealed) return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);
  }
  result.source = result.sealed ? result.sealed->Path() : place.package;
  return result;
}

Download::Step<Download::Unpacked> Download::Unpack(const Place& place,
                                                    const Verified& verified) {
  run_.checkpoints.Reached(Checkpoint::kBeforeUnpacking);
  PackageUnpacker unpacker(run_.toolkit, run_.files, run_.log, tools_.unzip, tools_.versions,
                           tools_.signature.Backend(), run_.state.exit);
  Step<BeforeUnpacking> folders = TakeFolders(place, verified, unpacker);
  if (auto* end = std::get_if<DownloadResult>(&folders)) return std::move(*end);
  BeforeUnpacking& before = std::get<BeforeUnpacking>(folders);
  UnpackResult unpacked =
      unpacker.Unpack(place.package, place.folder, place.folders, run_.settings.PathDb,
                      verified.source);
  run_.checkpoints.Reached(Checkpoint::kAfterUnpacking);
  if (unpacked.kind == UnpackResult::Kind::kInterrupted) return Interrupted();
  if (unpacked.kind == UnpackResult::Kind::kRefused)
    return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);
  // A run that waited for another run finds what that run installed, when
  // it is this very package.
  if (before.waited) {
    ProfileRecords records = Records();
    if (wait_.FoundCurrent(unpacked.plan, before.lease, records)) {
      records.RememberPackage(place.url, verified.validators, unpacked.plan);
      records.KeepPackage(verified.source, verified.sealed.get());
      return DownloadResult::NotNeeded(DownloadResult::Way::kInstalledMeanwhile,
                                       std::move(unpacked.plan));
    }
  }
  // A package never takes an installation back to an older release unless
  // it says so.
  VersionGuard guard(run_.files, tools_.versions, run_.log);
  std::vector<std::string> left_newer;
  if (!guard.Apply(unpacked.plan, unpacked.declared_return, unpacked.version, &left_newer))
    return DownloadResult::NotAvailable(DownloadResult::Cause::kOlder);
  return Unpacked{std::move(unpacked.plan), std::move(before.lease), std::move(left_newer)};
}

Download::Step<BeforeUnpacking> Download::TakeFolders(const Place& place,
                                                      const Verified& verified,
                                                      PackageUnpacker& unpacker) {
  // A run that finds the folders held by another run waits here, before it
  // unpacks; the package's directory is read from the bytes the unpacking
  // reads.
  BeforeUnpacking before =
      wait_.BeforeUnpack(unpacker.Listing(verified.source), place.folder, place.folders);
  switch (before.kind) {
    case BeforeUnpacking::Kind::kUnpack:
      return before;
    case BeforeUnpacking::Kind::kBusy:
      return DownloadResult::FolderBusy(before.busy);
    case BeforeUnpacking::Kind::kStopped:
      break;
  }
  return DownloadResult::Interrupted();
}

DownloadResult Download::Conclude(const Place& place, const Verified& verified,
                                  Unpacked unpacked) {
  // Only a package that passed every check on its way here and was unpacked
  // is remembered: its list is what the next run's 304 is trusted with.
  ProfileRecords records = Records();
  records.RememberPackage(place.url, verified.validators, unpacked.plan, unpacked.left_newer);
  records.KeepPackage(verified.source, verified.sealed.get());
  if (!place.database_pending &&
      NotNeededCheck(run_.files, run_.log, records).SameAsInstalled(unpacked.plan))
    return DownloadResult::NotNeeded(DownloadResult::Way::kSameAfterDownload,
                                     std::move(unpacked.plan));
  return DownloadResult::Obtained(std::move(unpacked.plan), std::move(unpacked.lease));
}

void Download::CheckResumed(Transfer& transfer, const Place& place, Arrival& arrival) {
  const bool signed_package = tools_.signature.Required();
  const std::optional<std::string> fault =
      signed_package ? SignatureFault(place.url, place.package, arrival.check.get(),
                                      arrival.hashed, arrival.signature)
                     : ArchiveFault(run_.toolkit, tools_.unzip, place.package, run_.state.exit);
  if (Stopped()) return;
  if (!fault) {
    if (signed_package) run_.log.ScriviLog(kLogFirmaVerificata);
    arrival.verified = signed_package;
    return;
  }
  run_.log.ScriviLog(kLogRipresoNonValido + *fault + ")");
  run_.files.Delete(place.package);
  arrival.check = BeginSealingCheck(place.folder);
  arrival.signature.clear();
  const TransferResult whole = transfer.HttpFile(place.url, place.package, arrival.check.get());
  arrival.response = whole.response;
  arrival.hashed = whole.hashed;
  arrival.resumed = whole.reused;
}

std::unique_ptr<SignatureCheck> Download::BeginCheck() {
  return tools_.signature.Required() ? tools_.signature.Begin() : nullptr;
}

std::unique_ptr<SignatureCheck> Download::BeginSealingCheck(const std::string& folder) {
  std::unique_ptr<SignatureCheck> check = BeginCheck();
  if (!check) return check;
  std::unique_ptr<SealWriter> seal;
  try {
    // Named later, as the kept package, once nothing reads it as sealed.
    seal = run_.files.NewSeal(folder, true);
  } catch (const RunError&) {
    return check;
  }
  if (!seal) return check;
  return std::make_unique<SealingCheck>(std::move(check), std::move(seal));
}

Download::Arrival Download::Bring(Transfer& transfer, const Place& place, SignatureCheck* check) {
  Arrival arrival;
  ProfileRecords records = Records();
  const std::string kept = records.KeptPackage();
  if (!place.reuse_profile_bytes || !records.KeptPackageUsable()) {
    const TransferResult whole =
        transfer.HttpFile(place.url, place.package, check, place.conditions);
    arrival.response = whole.response;
    arrival.hashed = whole.hashed;
    arrival.resumed = whole.reused;
    return arrival;
  }
  RangeOutcome outcome = RangeUpdate(run_.toolkit, run_.files, tools_.http, run_.log,
                                     run_.state.exit)
                             .Bring(place.url, place.conditions, kept, place.package);
  arrival.response = outcome.response;
  if (Stopped() || outcome.kind == RangeOutcome::Kind::kInterrupted ||
      outcome.kind == RangeOutcome::Kind::kNotModified)
    return arrival;
  if (outcome.kind == RangeOutcome::Kind::kRebuilt && TakeRebuilt(place, check, outcome, arrival))
    return arrival;
  BringWhole(transfer, place, check, outcome, arrival);
  return arrival;
}

bool Download::TakeRebuilt(const Place& place, SignatureCheck* check, RangeOutcome& outcome,
                           Arrival& arrival) {
  // The rebuilt package must be the server's to the byte: a key's
  // signature says so; without a key, every entry's size and CRC-32.
  const bool signed_package = tools_.signature.Required();
  const std::optional<std::string> fault =
      signed_package ? SignatureFault(place.url, place.package, check, 0, arrival.signature)
                     : ArchiveFault(run_.toolkit, tools_.unzip, place.package, run_.state.exit);
  if (Stopped()) return true;
  if (!fault) {
    if (signed_package) run_.log.ScriviLog(kLogFirmaVerificata);
    run_.log.ScriviLog(kLogRicomposto + std::to_string(outcome.changed_entries) +
                       " voci cambiate su " + std::to_string(outcome.entries) + ", " +
                       std::to_string(outcome.requests) + " richieste");
    run_.log.ScriviLog(kLogByteScaricati + std::to_string(outcome.fetched) + kLogByteRiutilizzati +
                       std::to_string(outcome.reused));
    arrival.rebuilt = true;
    return true;
  }
  run_.files.Delete(place.package);
  outcome.kind = RangeOutcome::Kind::kFallback;
  outcome.reason = kMotivoRicompostoNonValido + *fault + ")";
  outcome.changed = true;
  return false;
}

void Download::BringWhole(Transfer& transfer, const Place& place, SignatureCheck* check,
                          RangeOutcome& outcome, Arrival& arrival) {
  run_.log.ScriviLog(kLogScaricoCompleto + outcome.reason);
  // A whole package a range request brought is hashed once it is in place.
  TransferResult whole;
  if (outcome.kind != RangeOutcome::Kind::kWhole) {
    whole = transfer.HttpFile(place.url, place.package, check,
                              outcome.changed ? HttpValidators{} : place.conditions);
    arrival.response = whole.response;
    arrival.hashed = whole.hashed;
    arrival.resumed = whole.reused;
    outcome.fetched += whole.fetched;
  }
  if (IsPlainFile(run_.files, place.package))
    run_.log.ScriviLog(kLogByteScaricati + std::to_string(outcome.fetched) + kLogByteRiutilizzati +
                       std::to_string(whole.reused));
}

bool Download::PackageVerified(const std::string& url, const std::string& package,
                               SignatureCheck* check, uint64_t hashed, std::string& signature,
                               bool* streamed) {
  if (!tools_.signature.Required()) return true;
  const std::optional<std::string> failure =
      SignatureFault(url, package, check, hashed, signature, streamed);
  if (Stopped()) return false;
  if (!failure) {
    run_.log.ScriviLog(kLogFirmaVerificata);
    return true;
  }
  return Refuse(package, *failure);
}

std::optional<std::string> Download::SignatureFault(const std::string& url,
                                                    const std::string& package,
                                                    SignatureCheck* check, uint64_t hashed,
                                                    std::string& signature, bool* streamed) {
  run_.log.ScriviLog(kLogVerificaFirma + url + kSuffissoFirma);
  std::optional<std::string> failure;
  std::unique_ptr<SignatureCheck> anew;
  RunWithWindowAlive(run_.toolkit, [&] {
    // The hash made while the body streamed in stands for the file only when
    // it took as many bytes as the file holds; else the file is hashed anew.
    if (check && run_.files.FileSize(package) != hashed) {
      anew = tools_.signature.Begin();
      check = anew.get();
      if (check)
        run_.files.ReadInPieces(package, [&](const char* data, size_t size) { check->Update(data, size); });
    }
    if (!check) {
      failure = PackageSignature::Verify(nullptr, {});
      return;
    }
    if (streamed) *streamed = anew == nullptr;
    failure = tools_.signature.Fetch(url, signature, run_.state.exit);
    if (!failure) failure = PackageSignature::Verify(check, signature);
  });
  return failure;
}

std::unique_ptr<SealedFile> Download::SealVerified(const std::string& package,
                                                  const std::string& signature) {
  std::unique_ptr<SealedFile> sealed;
  std::optional<std::string> failure;
  RunWithWindowAlive(run_.toolkit, [&] {
    sealed = run_.files.Seal(package);
    std::unique_ptr<SignatureCheck> check = tools_.signature.Begin();
    if (check)
      run_.files.ReadInPieces(sealed->Path(),
                          [&](const char* data, size_t size) { check->Update(data, size); });
    failure = PackageSignature::Verify(check.get(), signature);
  });
  if (!failure && !Stopped()) return sealed;
  sealed.reset();
  if (Stopped()) return nullptr;
  std::string why = kCambiatoDopoLaVerifica;
  why += " (";
  why += *failure;
  why += ')';
  Refuse(package, why);
  return nullptr;
}

bool Download::Refuse(const std::string& package, const std::string& cause) {
  run_.log.ScriviLog(kLogPacchettoNonVerificato + cause);
  // Nothing later in the run may take the refused file for a package.
  run_.files.Delete(package);
  run_.toolkit.MsgBox(kMsgPacchettoNonVerificato, kMsgExclamation, "");
  return false;
}

}  // namespace qd
