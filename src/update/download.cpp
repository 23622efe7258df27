#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// The office folder: where the package came from and the bytes the server
// sent, a copy there passed over, the wait for another workstation's
// download, the download this run makes for the office, and why the run
// downloads as if there were no office folder.
constexpr char kLogProvenienza[] = "Pacchetto da: ";
constexpr char kLogByteDalServer[] = "; byte dal server: ";
constexpr char kDaServer[] = "server";
constexpr char kDaIntervalli[] = "server per intervalli";
constexpr char kPerUfficio[] = ", per la cartella dell'ufficio";
constexpr char kDaUfficio[] = "cartella dell'ufficio ";
constexpr char kLogCopiaUfficioScartata[] = "Copia della cartella dell'ufficio scartata: ";
constexpr char kNonUnFile[] = "al suo posto non c'è un file ordinario";
constexpr char kFirmaUfficioAssente[] = "nessuna firma leggibile accanto al pacchetto";
constexpr char kFirmaUfficioDiversa[] =
    "la firma accanto non è quella che il server dà ora (un altro rilascio)";
constexpr char kLogAttesaUfficio[] =
    "Attesa: un'altra postazione sta scaricando l'aggiornamento nella cartella ";
constexpr char kStatoAttesaUfficio[] =
    "In attesa: un'altra postazione sta scaricando l'aggiornamento";
constexpr char kLogUfficioFermo[] =
    "Lo scarico dell'altra postazione non avanza: scarico in proprio (fermo da ";
constexpr char kLogPubblicato[] = "Pacchetto lasciato nella cartella dell'ufficio: ";
constexpr char kLogNonPubblicato[] = "Pacchetto non lasciato nella cartella dell'ufficio: ";
constexpr char kLogUfficioNonUsabile[] =
    "Cartella dell'ufficio non utilizzabile, scarico in proprio: ";
// How often a run waiting for another workstation's download looks at it.
constexpr std::chrono::milliseconds kOfficeLook{200};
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
  place.office = tools_.signature.Required() && !run_.settings.PathDb.empty();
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
  Arrival arrival;
  if (!place.office || !ThroughOffice(place, arrival)) {
    const bool office = arrival.office;
    // With a key, the package is hashed while it streams in, and sealed as
    // it is hashed.
    std::unique_ptr<SignatureCheck> check = BeginSealingCheck(place.folder);
    arrival = Bring(transfer, place, check.get());
    arrival.check = std::move(check);
    arrival.office = office;
  }
  if (Stopped()) return Interrupted();
  // A package that came by ranges, from the office folder or not at all
  // took over no transfer a killed run left: what ended runs left goes now
  // (under this run's own name too, where a killed run of the same second
  // left it), so that it never piles up in the profile.
  partials.RemoveLeftovers();
  if (place.remembered && arrival.response.status == kHttpNotModified) {
    if (std::optional<DownloadResult> unchanged = UnchangedOnServer(place))
      return std::move(*unchanged);
    arrival.check = BeginSealingCheck(place.folder);
    const TransferResult again = transfer.HttpFile(place.url, place.package, arrival.check.get());
    arrival.response = again.response;
    arrival.hashed = again.hashed;
    arrival.origin = kDaServer;
    arrival.from_server += again.fetched;
    if (Stopped()) return Interrupted();
  }
  if (arrival.resumed > 0 && IsPlainFile(run_.files, place.package))
    CheckResumed(transfer, place, arrival);
  if (Stopped()) return Interrupted();
  if (!IsPlainFile(run_.files, place.package))
    return DownloadResult::NotAvailable(DownloadResult::Cause::kTransfer);
  arrival.mark = run_.files.ChangeMark(place.package);
  run_.log.ScriviLog(kLogScaricoRiuscito);
  if (arrival.office)
    run_.log.ScriviLog(kLogProvenienza + arrival.origin + kLogByteDalServer +
                       std::to_string(arrival.from_server));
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

Download::Step<Download::Verified> Download::Verify(const Place& place, Arrival& arrival) {
  Verified result;
  result.validators = arrival.response.validators;
  if (arrival.sealed) {
    // Taken from the office folder: sealed and verified already.
    result.sealed = std::move(arrival.sealed);
    result.source = result.sealed->Path();
    result.signature = arrival.signature;
    return result;
  }
  // Where the platform can, no process changes the package from here on:
  // what is checked is what is unpacked, and what is checked again after.
  run_.files.Hold(place.package);
  std::string signature = arrival.signature;
  bool streamed = false;
  const bool verified = arrival.rebuilt || arrival.verified ||
                        PackageVerified(place.url, place.package, arrival.check.get(),
                                        arrival.hashed, signature, &streamed);
  // A package downloaded for the office that is not to be used is not left
  // there for the others either.
  struct DropUnpublished {
    Files& files;
    Arrival& arrival;
    ~DropUnpublished() {
      if (arrival.office_private.empty()) return;
      try {
        files.Delete(arrival.office_private);
      } catch (const RunError&) {
      }
    }
  } drop_unpublished{run_.files, arrival};
  if (Stopped()) return Interrupted();
  if (!verified) return DownloadResult::NotAvailable(DownloadResult::Cause::kRefused);

  // The file may change after its check: what is unpacked, and kept for the
  // next run, are the bytes sealed and hashed once more from the seal.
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
    result.signature = signature;
    if (!arrival.office_private.empty()) PublishForOffice(arrival, signature);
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
      if (!verified.signature.empty()) records.KeepSignature(verified.signature);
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
  if (!verified.signature.empty()) records.KeepSignature(verified.signature);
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
  arrival.from_server += whole.fetched;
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

Download::Arrival Download::Bring(Transfer& transfer, const Place& place, SignatureCheck* check,
                                  const std::string& base) {
  Arrival arrival;
  arrival.origin = kDaServer;
  ProfileRecords records = Records();
  std::string kept = records.KeptPackage();
  if (!place.reuse_profile_bytes || !records.KeptPackageUsable()) kept = base;
  if (kept.empty()) {
    const TransferResult whole =
        transfer.HttpFile(place.url, place.package, check, place.conditions);
    arrival.response = whole.response;
    arrival.hashed = whole.hashed;
    arrival.resumed = whole.reused;
    arrival.from_server = whole.fetched;
    return arrival;
  }
  RangeOutcome outcome = RangeUpdate(run_.toolkit, run_.files, tools_.http, run_.log,
                                     run_.state.exit)
                             .Bring(place.url, place.conditions, kept, place.package);
  arrival.response = outcome.response;
  arrival.from_server = outcome.fetched;
  if (Stopped() || outcome.kind == RangeOutcome::Kind::kInterrupted ||
      outcome.kind == RangeOutcome::Kind::kNotModified)
    return arrival;
  if (outcome.kind == RangeOutcome::Kind::kRebuilt && TakeRebuilt(place, check, outcome, arrival)) {
    arrival.origin = kDaIntervalli;
    return arrival;
  }
  BringWhole(transfer, place, check, outcome, arrival);
  arrival.from_server = outcome.fetched;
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

std::unique_ptr<SealedFile> Download::SealAndCheck(const std::string& package,
                                                  const std::string& signature,
                                                  std::optional<std::string>& failure) {
  std::unique_ptr<SealedFile> sealed;
  RunWithWindowAlive(run_.toolkit, [&] {
    sealed = run_.files.Seal(package);
    std::unique_ptr<SignatureCheck> check = tools_.signature.Begin();
    if (check)
      run_.files.ReadInPieces(sealed->Path(),
                          [&](const char* data, size_t size) { check->Update(data, size); });
    failure = PackageSignature::Verify(check.get(), signature);
  });
  if (failure || Stopped()) return nullptr;
  return sealed;
}

std::unique_ptr<SealedFile> Download::SealVerified(const std::string& package,
                                                  const std::string& signature) {
  std::optional<std::string> failure;
  std::unique_ptr<SealedFile> sealed = SealAndCheck(package, signature, failure);
  if (sealed || Stopped()) return sealed;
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

bool Download::ThroughOffice(const Place& place, Arrival& arrival) {
  // What the server signs now is what any copy in the office must be.
  std::string current;
  std::optional<std::string> fault;
  RunWithWindowAlive(run_.toolkit,
                     [&] { fault = tools_.signature.Fetch(place.url, current, run_.state.exit); });
  if (Stopped()) return true;
  // The download meets the same fault and refuses the package for it.
  if (fault) return false;
  // The package this profile verified last is still the server's: the
  // conditional request tells whether the installations need it.
  if (place.remembered && Records().KeptSignature(kMaxSignatureFile) == current) return false;

  OfficeFolder office(run_.files, run_.settings.PathDb);
  if (std::optional<std::string> why = office.Ready()) {
    run_.log.ScriviLog(kLogUfficioNonUsabile + office.Path() + " (" + *why + ")");
    arrival.office = true;
    return false;
  }
  arrival.office = true;
  std::string last_cause;
  bool waited = false;
  for (;;) {
    if (TakeFromOffice(place, office, current, arrival, last_cause)) return true;
    if (Stopped()) return true;
    std::unique_ptr<FileLock> lock;
    try {
      lock = office.TryLockDownload();
    } catch (const RunError& error) {
      run_.log.ScriviLog(kLogUfficioNonUsabile + office.Path() + " (" + error.Describe() + ")");
      return false;
    }
    if (lock && PartialLeft(place)) {
      // A killed run of this profile left part of the package: the run goes
      // on from it, as without an office folder.
      return false;
    }
    if (lock) {
      // Published between the look and the lock.
      if (waited && TakeFromOffice(place, office, current, arrival, last_cause)) return true;
      return DownloadForOffice(place, office, std::move(lock), arrival);
    }
    waited = true;
    switch (WaitForOffice(office, current)) {
      case OfficeWait::kAgain:
        break;
      case OfficeWait::kStopped:
        return true;
      case OfficeWait::kStalled:
        return false;
    }
  }
}

bool Download::PartialLeft(const Place& place) {
  const std::string base = place.folder.substr(0, place.folder.find_last_of('\\'));
  try {
    std::string pattern = JoinPath(base, "*");
    pattern += kSuffissoDatiParziali;
    std::vector<std::string> runs;
    auto listing = run_.files.List(pattern, kAttrHidden | kAttrSystem);
    DirEntry entry;
    while (listing->Next(entry))
      runs.push_back(entry.name.substr(0, entry.name.size() - std::strlen(kSuffissoDatiParziali)));
    // Only a run that ended leaves its bytes to go on from: another run of
    // the profile that is still transferring keeps its own.
    for (const std::string& run : runs)
      if (!run_.files.LockHeld(JoinPath(JoinPath(base, run), kFileBloccoEsecuzione))) return true;
    return false;
  } catch (const RunError&) {
    return false;
  }
}

bool Download::TakeFromOffice(const Place& place, OfficeFolder& office,
                              const std::string& current, Arrival& arrival,
                              std::string& last_cause) {
  const OfficeEntry entry = office.PackageEntry();
  if (entry == OfficeEntry::kMissing) return false;
  std::string cause;
  if (entry == OfficeEntry::kOther) {
    cause = kNonUnFile;
  } else if (std::optional<std::string> beside = office.ReadSignature(kMaxSignatureFile); !beside) {
    cause = kFirmaUfficioAssente;
  } else if (*beside != current) {
    cause = kFirmaUfficioDiversa;
  }
  if (cause.empty()) {
    // Copied first, and only the run's sealed copy is checked and used: the
    // file on the share may change at any moment.
    std::optional<std::string> failure;
    std::unique_ptr<SealedFile> sealed;
    try {
      if (PathExists(run_.files, place.package)) run_.files.Delete(place.package);
      RunWithWindowAlive(run_.toolkit,
                         [&] { run_.files.Copy(office.Package(), place.package); });
      sealed = SealAndCheck(place.package, current, failure);
    } catch (const RunError& error) {
      failure = error.Describe();
    }
    if (Stopped()) return true;
    if (sealed) {
      arrival = Arrival{};
      arrival.response.status = 200;
      arrival.verified = true;
      arrival.signature = current;
      arrival.sealed = std::move(sealed);
      arrival.origin = kDaUfficio + office.Package();
      arrival.office = true;
      run_.log.ScriviLog(kLogFirmaVerificata);
      return true;
    }
    try {
      if (PathExists(run_.files, place.package)) run_.files.Delete(place.package);
    } catch (const RunError&) {
    }
    cause = *failure;
  }
  if (cause != last_cause)
    run_.log.ScriviLog(kLogCopiaUfficioScartata + office.Package() + " (" + cause + ")");
  last_cause = cause;
  return false;
}

bool Download::DownloadForOffice(const Place& place, OfficeFolder& office,
                                 std::unique_ptr<FileLock> lock, Arrival& arrival) {
  // Downloads that ended before they were published leave nothing the
  // others could wait for.
  office.RemovePrivateFiles();
  Place shared = place;
  shared.package = office.PrivateName();
  shared.conditions = {};
  // The office's package, when it is not the server's, is a source of
  // spans like the profile's own: what is rebuilt is verified either way.
  const std::string base =
      office.PackageEntry() == OfficeEntry::kFile ? office.Package() : std::string();
  // Its bytes live on the share, where a killed run's transfer is not gone
  // on from: another run of the office downloads then.
  Transfer transfer(run_.toolkit, run_.files, tools_.http, run_.log, run_.state.exit,
                    {nullptr, run_.waits.first_retry_pause, true});
  // The bytes are sealed in the run folder as they stream onto the share:
  // what verifies is what this run unpacks, whatever the share holds then.
  std::unique_ptr<SignatureCheck> check = BeginSealingCheck(place.folder);
  auto discard = [&] {
    for (const std::string& name : {shared.package, shared.package + kSuffissoParziale}) {
      try {
        if (PathExists(run_.files, name)) run_.files.Delete(name);
      } catch (const RunError&) {
      }
    }
  };
  try {
    arrival = Bring(transfer, shared, check.get(), base);
    arrival.check = std::move(check);
    if (Stopped() || !IsPlainFile(run_.files, shared.package)) {
      // The failed transfer said why, as it does without an office folder.
      discard();
      return true;
    }
    // The run's own name for it: a second name where the office folder lies
    // on the profile's volume (nothing copied; what the run uses is its
    // seal), else a copy. Where the run's hold would keep the office's name
    // from being published, a copy too.
    if (run_.files.HoldKeepsEveryName() || !run_.files.Link(shared.package, place.package))
      RunWithWindowAlive(run_.toolkit, [&] { run_.files.Copy(shared.package, place.package); });
  } catch (const RunError& error) {
    // A full or read-only share: the run downloads for itself.
    discard();
    try {
      if (PathExists(run_.files, place.package)) run_.files.Delete(place.package);
    } catch (const RunError&) {
    }
    run_.log.ScriviLog(kLogUfficioNonUsabile + office.Path() + " (" + error.Describe() + ")");
    arrival = Arrival{};
    arrival.office = true;
    return false;
  }
  arrival.office_private = shared.package;
  arrival.office_lock = std::move(lock);
  arrival.origin += kPerUfficio;
  arrival.office = true;
  return true;
}

void Download::PublishForOffice(Arrival& arrival, const std::string& signature) {
  OfficeFolder office(run_.files, run_.settings.PathDb);
  try {
    office.Publish(arrival.office_private, signature);
    run_.log.ScriviLog(kLogPubblicato + office.Package());
  } catch (const RunError& error) {
    run_.log.ScriviLog(kLogNonPubblicato + error.Describe());
    try {
      if (PathExists(run_.files, arrival.office_private))
        run_.files.Delete(arrival.office_private);
    } catch (const RunError&) {
    }
  }
  arrival.office_private.clear();
  arrival.office_lock.reset();
}

Download::OfficeWait Download::WaitForOffice(OfficeFolder& office, const std::string& current) {
  // Nothing is written while the run waits: the exit button may end it.
  RunPhaseScope stoppable(run_.state.phase, RunPhase::kStoppable);
  StageAnimation& animation = run_.state.animation;
  struct ClearNotice {
    std::string& notice;
    ~ClearNotice() { notice.clear(); }
  } clear_notice{animation.Avviso};
  if (animation.Avviso != kStatoAttesaUfficio)
    run_.log.ScriviLog(kLogAttesaUfficio + office.Path());
  animation.Avviso = kStatoAttesaUfficio;
  const std::string lock = JoinPath(office.Path(), kFileBloccoScarico);
  const auto stall = std::chrono::milliseconds(run_.waits.office_stall_ms);
  OfficeWait ended = OfficeWait::kStopped;
  std::chrono::steady_clock::duration still{};
  RunWithWindowAlive(run_.toolkit, [&] {
    uint64_t seen = office.PrivateBytes();
    auto grew = std::chrono::steady_clock::now();
    while (!run_.state.exit.Requested()) {
      std::this_thread::sleep_for(kOfficeLook);
      // The downloader ended (published, failed or killed): look again.
      if (!run_.files.LockHeld(lock) || office.ReadSignature(kMaxSignatureFile) == current) {
        ended = OfficeWait::kAgain;
        return;
      }
      const uint64_t now_bytes = office.PrivateBytes();
      const auto now = std::chrono::steady_clock::now();
      if (now_bytes != seen) {
        seen = now_bytes;
        grew = now;
      } else if (now - grew >= stall) {
        still = now - grew;
        ended = OfficeWait::kStalled;
        return;
      }
    }
  });
  if (ended == OfficeWait::kStalled)
    run_.log.ScriviLog(
        kLogUfficioFermo +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(still).count()) + " s)");
  return ended;
}

}  // namespace qd
