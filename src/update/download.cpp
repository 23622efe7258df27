#include "update/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "support/file_version.h"
#include "unzip/c_unzip.h"
#include "update/installation.h"
#include "update/package.h"
#include "update/shared_folders.h"
#include "update/window_pump.h"

namespace qd {
namespace {

// Run folders tried after the plain stamp before the creation is left to fail.
constexpr int kMaxRunFolderSuffix = 1000;
// The body is gathered up to this size before each write to the file.
constexpr size_t kWriteChunk = size_t{1} << 20;
// A remembered package file is a few hundred bytes; a larger one is not ours.
constexpr size_t kMaxRememberedBytes = 64 * 1024;


// Feeds a signature check on a thread of its own. Pieces are queued, a few
// at most, so the writer rarely waits for the hash when either thread is
// briefly held up by the other work of a busy machine.
class BackgroundCheck {
 public:
  explicit BackgroundCheck(SignatureCheck& check) : check_(check), thread_([this] { Work(); }) {}
  ~BackgroundCheck() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundCheck(const BackgroundCheck&) = delete;
  BackgroundCheck& operator=(const BackgroundCheck&) = delete;

  // Queues `piece` to be hashed and returns an empty buffer for the next one
  // (a hashed piece's, its capacity kept); waits while the queue is full.
  // Rethrows what hashing an earlier piece threw.
  std::string Pass(std::string piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return InFlight() < kQueuedPieces || failure_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    queued_.push_back(std::move(piece));
    std::string next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    return next;
  }
  // Returns once every piece passed is hashed; rethrows what hashing threw.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return InFlight() == 0; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  static constexpr size_t kQueuedPieces = 4;

  size_t InFlight() const { return queued_.size() + (hashing_ ? 1 : 0); }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopped with nothing queued
      std::string piece = std::move(queued_.front());
      queued_.pop_front();
      hashing_ = true;
      lock.unlock();
      try {
        check_.Update(piece.data(), piece.size());
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        lock.unlock();
      }
      piece.clear();
      lock.lock();
      spare_.push_back(std::move(piece));
      hashing_ = false;
      changed_.notify_all();
    }
  }

  SignatureCheck& check_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // passed and not yet hashed, oldest first
  std::vector<std::string> spare_;  // hashed, for the writer to fill again
  bool hashing_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything it uses is built
};

// Appends the body to a file in large pieces, so memory stays bounded
// whatever the package size. The transfer runs on a thread of its own: the
// window's thread reads the counts as they grow, and the exit button stops it.
class FileSink final : public HttpSink {
 public:
  // `check`, when given, is fed every byte as it is written, in the same
  // large pieces, on a thread of its own, once each piece is written.
  FileSink(Files& files, std::string path, SignatureCheck* check, const ExitRequest& exit)
      : files_(files), path_(std::move(path)), exit_(exit) {
    buffer_.reserve(kWriteChunk);
    if (check) hasher_.emplace(*check);
  }
  void Announced(uint64_t size) override { announced_ = size; }
  void Write(const char* data, size_t size) override {
    buffer_.append(data, size);
    received_ += size;
    if (buffer_.size() >= kWriteChunk) Flush();
  }
  bool Stopped() override { return exit_.pressed.load(); }
  uint64_t Received() const { return received_.load(); }
  uint64_t AnnouncedSize() const { return announced_.load(); }
  // Writes what is gathered; with a check, returns once every byte written
  // is hashed too. Hashed() then counts exactly the bytes in the file.
  void Finish() {
    Flush();
    if (hasher_) hasher_->Wait();
  }
  uint64_t Hashed() const { return hashed_; }

 private:
  void Flush() {
    if (buffer_.empty()) return;
    files_.Append(path_, buffer_);
    if (hasher_) {
      hashed_ += buffer_.size();
      buffer_ = hasher_->Pass(std::move(buffer_));
      buffer_.reserve(kWriteChunk);
    }
    buffer_.clear();
  }

  Files& files_;
  std::string path_;
  const ExitRequest& exit_;
  std::string buffer_;
  uint64_t hashed_ = 0;  // bytes written and handed to the check
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> announced_{0};  // 0: not announced
  std::optional<BackgroundCheck> hasher_;  // last: its thread ends first
};

// The conditions of a request as the log shows them.
std::string DescribeConditions(const HttpValidators& conditions) {
  std::string text;
  if (!conditions.etag.empty()) text = "If-None-Match " + conditions.etag;
  if (!conditions.last_modified.empty())
    text += (text.empty() ? "" : ", ") + std::string("If-Modified-Since ") +
            conditions.last_modified;
  return text;
}

// What keeps the listed package from being installed, or "" when nothing
// does. Folders of the package are not kept when it is unpacked, so an entry
// lands under its bare name.
std::string PackageProblem(const cUnzip& unzip) {
  std::map<std::string, std::string> first_with_name;
  bool main_at_root = false;
  for (int32_t i = 1; i <= unzip.FileCount(); ++i) {
    const std::string name = unzip.Filename(i);
    const std::string folder = unzip.FileDirectory(i);
    if (folder.empty() && EqualsIgnoreCase(name, kMainExecutable)) main_at_root = true;
    if (!IsInstalledName(name)) continue;
    const std::string entry = folder.empty() ? name : folder + "\\" + name;
    auto [first, inserted] = first_with_name.emplace(UCase(name), entry);
    if (!inserted)
      return "le voci \"" + first->second + "\" e \"" + entry +
             "\" finirebbero entrambe in " + name;
  }
  if (!main_at_root)
    return std::string("manca il file ") + kMainExecutable +
           " nella cartella principale del pacchetto";
  return "";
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

std::string RunStamp(Clock& clock) {
  std::string stamp = std::to_string(clock.Now().year);
  stamp += std::to_string(clock.Now().month);
  stamp += std::to_string(clock.Now().day);
  stamp += std::to_string(clock.Now().hour);
  stamp += std::to_string(clock.Now().minute);
  stamp += std::to_string(clock.Now().second);
  return stamp;
}

void Download::RemoveStaleRunFolders(const std::string& base) {
  std::vector<std::string> stale;
  {
    auto listing = files_.List(JoinPath(base, "*.*"), kAttrDirectory | kAttrHidden | kAttrSystem);
    DirEntry entry;
    while (listing->Next(entry)) {
      const bool folder = (entry.attributes & kAttrDirectory) != 0 &&
                          (entry.attributes & kAttrReparsePoint) == 0;
      if (!folder || !IsRunFolderName(entry.name)) continue;
      const std::string path = JoinPath(base, entry.name);
      if (!files_.LockHeld(JoinPath(path, kFileBloccoEsecuzione))) stale.push_back(path);
    }
  }
  for (const std::string& path : stale) {
    try {
      RemoveTree(files_, path);
    } catch (const RunError&) {
      // Left for a later run; it is never searched meanwhile.
    }
  }
}

void Download::CreateRunFolder(const std::string& base, const std::string& stamp) {
  // Creation and the removal of stale folders happen under the lock of the
  // base folder, so a folder is never taken for stale between its creation
  // and the moment its run holds its lock.
  std::unique_ptr<FileLock> base_lock;
  RunWithWindowAlive(toolkit_,
                     [&] { base_lock = files_.Lock(JoinPath(base, kFileBlocco), lock_wait_ms_); });
  if (!base_lock)
    throw RunError(kErrPermission, "Cartella temporanea occupata da un'altra esecuzione: " + base);
  RemoveStaleRunFolders(base);

  // Unpadded stamps of different moments can coincide, another run of this
  // profile may have started in the same second, and a run that ended
  // abnormally may have left its folder: a name that exists when the
  // creation fails is passed over for the next suffix.
  for (int suffix = 1;; ++suffix) {
    const std::string folder =
        JoinPath(base, stamp + (suffix == 1 ? std::string() : "_" + std::to_string(suffix)));
    try {
      files_.CreateFolder(folder);
    } catch (const RunError&) {
      if (suffix < kMaxRunFolderSuffix && PathExists(files_, folder)) continue;
      throw;
    }
    std::unique_ptr<FileLock> lock = files_.Lock(JoinPath(folder, kFileBloccoEsecuzione), 0);
    if (!lock) throw RunError(kErrPermission, "Impossibile bloccare la cartella " + folder);
    package_.PathTempLock = std::move(lock);
    package_.PathTemp = folder;
    return;
  }
}

bool IsRunFolderName(const std::string& name) {
  // The stamp's digits, then optionally "_" and the suffix's digits.
  size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0) return false;
  if (digits == std::string::npos) return true;
  if (name[digits] != '_' || digits + 1 == name.size()) return false;
  return name.find_first_not_of("0123456789", digits + 1) == std::string::npos;
}

void Download::DeleteIfPresent(const std::string& path) {
  if (PathExists(files_, path)) files_.Delete(path);
}

std::string Download::RememberedPath() const {
  return BesideRunFolder(package_.PathTemp, kFilePacchettoRicordato);
}

std::optional<RememberedPackage> Download::LoadRemembered(const std::string& url) {
  const std::string path = RememberedPath();
  if (!PathExists(files_, path)) return std::nullopt;
  std::string why;
  std::string text;
  try {
    text = files_.ReadPart(path, 0, kMaxRememberedBytes + 1);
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

void Download::Remember(const std::string& url, const HttpValidators& validators,
                        const std::optional<std::vector<PackageFile>>& manifest) {
  const std::string path = RememberedPath();
  // Written in the run's own folder, so two runs of one profile never write
  // the same file and an interrupted write goes with the folder; then
  // renamed into place whole.
  const std::string partial = JoinPath(package_.PathTemp, kFilePacchettoRicordato);
  try {
    if (!UsableValidators(validators) || !manifest) {
      // Nothing to ask the server next time: the next run downloads.
      if (validators.Empty()) log_.ScriviLog(kLogServerSenzaValidatori);
      DeleteIfPresent(path);
      return;
    }
    files_.WriteAll(partial, FormatRemembered(RememberedPackage{url, validators, *manifest,
                                                                package_.VersioneScaricata}));
    files_.Rename(partial, path);
  } catch (const RunError& error) {
    log_.ScriviLog(kLogRicordoNonScritto + error.Describe());
    try {
      DeleteIfPresent(partial);
    } catch (const RunError&) {
    }
  }
}

bool Download::InstallationsMatch(const RememberedPackage& remembered) {
  std::vector<std::string> names;
  for (const PackageFile& file : remembered.files) names.push_back(file.name);
  const std::string& temp = package_.PathTemp;
  const InstallationPlan plan =
      PlanInstallation(names, temp, InstallationFolders(found_), settings_.PathDb);
  auto expected = [&](const FileCopy& copy) -> const PackageFile* {
    for (const PackageFile& file : remembered.files)
      if (EqualsIgnoreCase(copy.from, JoinPath(temp, file.name))) return &file;
    return nullptr;
  };
  // A file still as it was when last found equal to the package's is not
  // read again; the others are, and the record is brought up to date.
  const std::vector<InstalledFile> verified = LoadInstalled(files_, temp);
  std::vector<InstalledFile> now;
  size_t unchanged = 0;
  std::string differs;
  try {
    for (const auto* group : {&plan.executables, &plan.data_files}) {
      for (const FileCopy& copy : *group) {
        const PackageFile* file = expected(copy);
        std::optional<InstalledFile> stamp;
        if (file) stamp = InstalledNow(files_, copy.to, file->crc);
        if (stamp && stamp->size == file->size &&
            std::find(verified.begin(), verified.end(), *stamp) != verified.end()) {
          now.push_back(*stamp);
          ++unchanged;
          continue;
        }
        std::optional<PackageFile> digest = DigestOf(files_, copy.to);
        if (file == nullptr || !digest) {
          differs = copy.to + " non c'è";
        } else if (digest->size != file->size || digest->crc != file->crc) {
          differs = copy.to + " diverso (" + std::to_string(digest->size) + " byte, CRC " +
                    CrcText(digest->crc) + "; nel pacchetto " + std::to_string(file->size) +
                    " byte, CRC " + CrcText(file->crc) + ")";
        }
        if (!differs.empty()) break;
        if (stamp) now.push_back(*stamp);
      }
      if (!differs.empty()) break;
    }
  } catch (const RunError& error) {
    differs = error.Describe();
  }
  if (!differs.empty()) {
    log_.ScriviLog(kLogInstallazioniDiverse + differs + "; scarico completo");
    return false;
  }
  std::string why;
  if (unchanged < plan.Size() && !RecordInstalled(files_, temp, now, why))
    log_.ScriviLog(kLogVerificaNonRegistrata + why);
  // The installed files are the remembered package's own.
  package_.VersioneScaricata = remembered.version;
  log_.ScriviLog(kLogNonNecessario + std::string("risposta 304, pacchetto non scaricato; ") +
                 std::to_string(plan.Size()) +
                 " file installati uguali all'elenco del pacchetto (dimensione e CRC-32); versione " +
                 package_.VersioneScaricata +
                 (unchanged == 0 ? std::string()
                                 : "; " + std::to_string(unchanged) +
                                       " riconosciuti da dimensione e data di modifica, come "
                                       "alla verifica precedente"));
  return true;
}

void Download::RecordInstallations() {
  if (!manifest_ || package_.PathTemp.empty()) return;
  const std::string& temp = package_.PathTemp;
  std::vector<std::string> names;
  for (const PackageFile& file : *manifest_) names.push_back(file.name);
  const InstallationPlan plan =
      PlanInstallation(names, temp, InstallationFolders(found_), settings_.PathDb);
  std::vector<InstalledFile> installed;
  std::string why;
  try {
    for (const auto* group : {&plan.executables, &plan.data_files}) {
      for (const FileCopy& copy : *group) {
        for (const PackageFile& file : *manifest_) {
          if (!EqualsIgnoreCase(copy.from, JoinPath(temp, file.name))) continue;
          std::optional<InstalledFile> stamp = InstalledNow(files_, copy.to, file.crc);
          // Only what is there as the package has it is recorded.
          if (stamp && stamp->size == file.size) installed.push_back(*stamp);
        }
      }
    }
    if (RecordInstalled(files_, temp, installed, why)) return;
  } catch (const RunError& error) {
    why = error.Describe();
  }
  log_.ScriviLog(kLogVerificaNonRegistrata + why);
}

bool Download::NothingWouldChange() {
  const std::string& temp = package_.PathTemp;
  const InstallationPlan plan = PlanInstallation(PackageFilesToInstall(files_, temp), temp,
                                                 InstallationFolders(found_), settings_.PathDb);
  if (plan.Size() == 0) return false;
  try {
    for (const auto* group : {&plan.executables, &plan.data_files}) {
      for (const FileCopy& copy : *group) {
        if (!SameBytes(files_, copy.from, copy.to)) {
          log_.ScriviLog(kLogNecessario + copy.to + " diverso dal pacchetto");
          return false;
        }
      }
    }
  } catch (const RunError& error) {
    log_.ScriviLog(kLogNecessario + error.Describe());
    return false;
  }
  log_.ScriviLog(kLogNonNecessario + std::string("confronto dopo il download; ") +
                 std::to_string(plan.Size()) +
                 " file installati uguali byte per byte a quelli del pacchetto; versione " +
                 package_.VersioneScaricata);
  return true;
}

bool Download::ScaricaAggiornamenti() {
  log_.ScriviLog(kLogScaricaAggiornamenti);
  std::string stamp = RunStamp(clock_);
  std::string url = UpdateUrl(process_);

  std::string base = JoinPath(process_.Environment("USERPROFILE"), kRunFolderBase);
  if (!PathExists(files_, base)) {
    try {
      files_.CreateFolder(base);
    } catch (const RunError&) {
      // Another run of this profile may just have made it.
      if (!PathExists(files_, base)) throw;
    }
  }
  CreateRunFolder(base, stamp);

  std::string package = JoinPath(package_.PathTemp, kPackageFile);
  log_.ScriviLog(kLogScaricaDa + url);
  log_.ScriviLog(kLogScaricaA + package);

  // The server is asked whether the package changed since the one
  // remembered; when it did not, the installations are checked against that
  // package's list, and only a difference fetches the body after all.
  // An earlier installation of this profile that copied files and did not
  // end its database step is finished by a whole update: installations that
  // match the package do not end this run as not needed.
  const bool database_pending =
      PathExists(files_, BesideRunFolder(package_.PathTemp, kFileDatabaseInSospeso));
  if (database_pending) log_.ScriviLog(kLogNecessario + std::string(kMotivoDatabaseInSospeso));
  const std::optional<RememberedPackage> remembered =
      database_pending ? std::nullopt : LoadRemembered(url);
  HttpValidators conditions;
  if (remembered) {
    conditions = remembered->validators;
    log_.ScriviLog(kLogRichiestaCondizionata + DescribeConditions(conditions));
  }
  // With a key, the package is hashed while it streams in.
  std::unique_ptr<SignatureCheck> check = signature_.Required() ? signature_.Begin() : nullptr;
  HttpResponse response = HttpFile(url, package, check.get(), conditions);
  if (exit_.pressed) return Interrupted();
  if (remembered && response.status == kHttpNotModified) {
    // Nothing was fetched, so nothing needs a signature.
    log_.ScriviLog(kLogPacchettoInvariato);
    if (InstallationsMatch(*remembered)) return false;
    check = signature_.Required() ? signature_.Begin() : nullptr;
    response = HttpFile(url, package, check.get());
    if (exit_.pressed) return Interrupted();
  }

  if (!IsPlainFile(files_, package)) {
    package_.NonDisponibile = 1;
    return false;
  }
  log_.ScriviLog(kLogScaricoRiuscito);
  if (!PackageVerified(url, package, check.get())) {
    package_.NonDisponibile = 1;
    return false;
  }
  if (exit_.pressed) return Interrupted();
  std::optional<std::vector<PackageFile>> manifest;
  if (!Unpack(package, manifest)) return false;
  package_.VersioneScaricata =
      LeggiVersione(versions_, JoinPath(package_.PathTemp, kMainExecutable));
  // Only a package that passed every check on its way here and was unpacked
  // is remembered: its list is what the next run's 304 is trusted with.
  Remember(url, response.validators, manifest);
  manifest_ = manifest;
  return database_pending || !NothingWouldChange();
}

bool Download::Unpack(const std::string& package,
                      std::optional<std::vector<PackageFile>>& manifest) {
  cUnzip unzip(unzip_);
  toolkit_.SetMousePointer(kPointerHourglass);
  unzip.ZipFile(package);
  unzip.UnzipFolder(package_.PathTemp);
  unzip.OverwriteExisting(true);
  // The library's last message tells why an archive could not be unpacked.
  std::string last_message;
  unzip.Progress = [&last_message](int32_t, const std::string& sMsg) {
    if (!IsBlank(sMsg)) last_message = sMsg;
  };
  // The listing's sizes measure the progress; the library raises Cancel
  // before each entry, in the listing's order, and the exit button stops
  // it there.
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> done{0};
  std::atomic<int32_t> started{0};
  unzip.Cancel = [&](const std::string&, bool& bCancel) {
    if (exit_.pressed) {
      bCancel = true;
      return;
    }
    const int32_t index = ++started;
    if (index > 1 && index - 1 <= unzip.FileCount())
      done += static_cast<uint64_t>(std::max<int32_t>(unzip.FileSize(index - 1), 0));
  };
  // A package that cannot be unpacked, or not as the installation needs it,
  // is not an update: nothing from it may be installed. Its entries are
  // looked at before anything is written; the directory also gives the list
  // of what the package installs. Listing selects every entry, so the whole
  // archive is still unpacked.
  std::string why;
  std::string problem;
  bool failed = false;
  RunWithWindowAlive(
      toolkit_,
      [&] {
        failed = unzip.Directory() != 0;
        if (failed) return;
        problem = PackageProblem(unzip);
        if (!problem.empty()) return;
        manifest = ManifestOf(unzip, why);
        uint64_t sum = 0;
        for (int32_t i = 1; i <= unzip.FileCount(); ++i)
          sum += static_cast<uint64_t>(std::max<int32_t>(unzip.FileSize(i), 0));
        total = sum;
        started = 0;
        last_message.clear();
        failed = unzip.Unzip();
        done = sum;
      },
      [&] { toolkit_.ShowProgress(kProgressEstrazione, done.load(), total.load()); });
  toolkit_.HideProgress();
  if (exit_.pressed) return Interrupted();
  if (failed) {
    if (unzip.LastCode() == kUnzipNoSpace)
      throw RunError(kErrDiskFull, "Spazio insufficiente nella cartella " + package_.PathTemp +
                                       " per estrarre il pacchetto (" + last_message + ")");
    std::string reason = "archivio non valido o danneggiato";
    if (!last_message.empty()) reason += " (" + last_message + ")";
    return NotObtained(kLogPacchettoNonEstratto + reason);
  }
  if (!problem.empty()) return NotObtained(kLogPacchettoNonValido + problem);
  // A link or a folder in its place was not unpacked as a file.
  if (!IsPlainFile(files_, JoinPath(package_.PathTemp, kMainExecutable)))
    return NotObtained(std::string(kLogPacchettoNonValido) + kMainExecutable +
                       " non è stato estratto come file");
  if (!manifest && !why.empty()) log_.ScriviLog(kLogRicordoNonScritto + why);
  return true;
}

bool Download::PackageVerified(const std::string& url, const std::string& package,
                               SignatureCheck* check) {
  if (!signature_.Required()) return true;
  log_.ScriviLog(kLogVerificaFirma + url + kSuffissoFirma);
  std::optional<std::string> failure;
  std::unique_ptr<SignatureCheck> anew;
  RunWithWindowAlive(toolkit_, [&] {
    // The hash made while the body streamed in stands for the file only when
    // it took as many bytes as the file holds; else the file is hashed anew.
    if (check && files_.FileSize(package) != hashed_) {
      anew = signature_.Begin();
      check = anew.get();
      if (check)
        files_.ReadInPieces(package, [&](const char* data, size_t size) { check->Update(data, size); });
    }
    failure = signature_.Failure(url, check);
  });
  if (!failure) {
    log_.ScriviLog(kLogFirmaVerificata);
    return true;
  }
  log_.ScriviLog(kLogPacchettoNonVerificato + *failure);
  // Nothing later in the run may take the refused file for a package.
  files_.Delete(package);
  toolkit_.MsgBox(kMsgPacchettoNonVerificato, kMsgExclamation, "");
  return false;
}

bool Download::NotObtained(const std::string& log_line) {
  log_.ScriviLog(log_line);
  package_.NonDisponibile = 1;
  return false;
}

bool Download::Interrupted() {
  log_.ScriviLog(kLogScaricoInterrotto);
  package_.NonDisponibile = 1;
  return false;
}

HttpResponse Download::HttpFile(const std::string& sUrl, const std::string& sFIle,
                                SignatureCheck* check, const HttpValidators& if_changed) {
  toolkit_.SetMousePointer(kPointerHourglass);
  if (IsBlank(sUrl)) return {};

  hashed_ = 0;
  const std::string partial = sFIle + kSuffissoParziale;
  DeleteIfPresent(partial);
  files_.CreateNew(partial);
  FileSink sink(files_, partial, check, exit_);
  HttpResponse response;
  try {
    RunWithWindowAlive(
        toolkit_,
        [&] {
          response = http_.Get(sUrl, sink, if_changed);
          sink.Finish();
        },
        [&] { toolkit_.ShowProgress(kProgressScarico, sink.Received(), sink.AnnouncedSize()); });
    toolkit_.HideProgress();
  } catch (const RunError& error) {
    toolkit_.HideProgress();
    // Whatever went wrong, no partial body stays behind.
    try {
      DeleteIfPresent(partial);
    } catch (const RunError&) {
    }
    if (exit_.pressed) return {};               // stopped by the exit button
    if (error.Number() != kErrTransfer) throw;  // the file could not be written
    log_.ScriviLog(kLogScaricoNonRiuscito + error.Description());
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return {};
  }

  // The package has not changed since the one asked about: nothing to store.
  if (response.status == kHttpNotModified && !if_changed.Empty()) {
    DeleteIfPresent(partial);
    return response;
  }
  // An error page is never a package: a status other than 2xx takes the
  // path of a failed transfer.
  if (response.status < 200 || response.status > 299) {
    DeleteIfPresent(partial);
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto con lo stato ") +
                   std::to_string(response.status));
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return response;
  }
  if (response.body_size == 0) {
    DeleteIfPresent(partial);
    DeleteIfPresent(sFIle);
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto senza contenuto"));
    return response;
  }
  files_.Rename(partial, sFIle);
  if (check) hashed_ = sink.Hashed();
  return response;
}

}  // namespace qd
