#include "update/package_unpack.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "checksum/crc32.h"
#include "platform/run_error.h"
#include "platform/text.h"
#include "support/file_version.h"
#include "unzip/c_unzip.h"
#include "update/not_needed.h"
#include "update/package.h"
#include "update/window_pump.h"

namespace qd {
namespace {

// Logged, with the reason, when the package arrived but cannot be unpacked.
constexpr char kLogPacchettoNonEstratto[] = "Pacchetto non estratto: ";
// Logged, with what is wrong, when the package lacks what the installation
// needs or holds two files that land on one name.
constexpr char kLogPacchettoNonValido[] = "Pacchetto non valido: ";
// A size the listing cannot hold, taken from the unpacked file instead.
constexpr uint64_t kSizeNotListed = UINT64_MAX;
// The return note is a line or two; more of it is not read.
constexpr size_t kMaxReturnNote = 1024;
// What the progress line calls the unpacking.
constexpr char kProgressEstrazione[] = "Estrazione";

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
    if (!inserted) {
      std::string problem = "le voci \"";
      for (const std::string& part :
           {first->second, std::string("\" e \""), entry, std::string("\" finirebbero entrambe in "), name})
        problem += part;
      return problem;
    }
  }
  if (!main_at_root) {
    constexpr char kNotAtRoot[] = " nella cartella principale del pacchetto";
    std::string problem;
    problem.reserve(sizeof "manca il file " + sizeof kMainExecutable + sizeof kNotAtRoot);
    problem.append("manca il file ").append(kMainExecutable).append(kNotAtRoot);
    return problem;
  }
  return "";
}

// The files of the listed package that the installation takes, with the
// size and CRC-32 of its directory (PackageProblem found no two of one name).
std::vector<PackageFile> FilesToInstall(const cUnzip& unzip) {
  std::vector<PackageFile> files;
  for (int32_t i = 1; i <= unzip.FileCount(); ++i) {
    const std::string name = unzip.Filename(i);
    if (!IsInstalledName(name)) continue;
    const int32_t size = unzip.FileSize(i);
    files.push_back({name, size < 0 ? kSizeNotListed : static_cast<uint64_t>(size),
                     unzip.FileCRC(i), ""});
  }
  return files;
}

// The library's last message, which tells why an archive could not be
// unpacked, kept in `last` as it comes. The package goes by its own name
// (`package`) in the messages, which write the path read from (`source`)
// with backslashes between its parts.
void KeepLastMessage(cUnzip& unzip, const std::string& package, const std::string& source,
                     std::string& last) {
  std::string source_shown = source;
  std::replace(source_shown.begin(), source_shown.end(), '/', '\\');
  unzip.Progress = [&last, package, source, source_shown](int32_t, const std::string& sMsg) {
    if (IsBlank(sMsg)) return;
    last = sMsg;
    if (source != package)
      for (size_t at = 0; (at = last.find(source_shown, at)) != std::string::npos;
           at += package.size())
        last.replace(at, source_shown.size(), package);
  };
}

// The unpacking's progress, measured by the listing's sizes.
struct Progress {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> done{0};
  std::atomic<int32_t> started{0};
};

// The library raises Cancel before each entry, in the listing's order: each
// entry before it counts as done, and the exit button stops it there.
void CountEntries(cUnzip& unzip, Progress& progress, const ExitRequest& exit) {
  unzip.Cancel = [&unzip, &progress, &exit](const std::string&, bool& bCancel) {
    if (exit.Requested()) {
      bCancel = true;
      return;
    }
    const int32_t index = ++progress.started;
    if (index > 1 && index - 1 <= unzip.FileCount())
      progress.done += static_cast<uint64_t>(std::max<int32_t>(unzip.FileSize(index - 1), 0));
  };
}

// The sum of the listed sizes.
uint64_t ListedBytes(const cUnzip& unzip) {
  uint64_t sum = 0;
  for (int32_t i = 1; i <= unzip.FileCount(); ++i)
    sum += static_cast<uint64_t>(std::max<int32_t>(unzip.FileSize(i), 0));
  return sum;
}

}  // namespace

// One file handed over: hashed as its bytes pass, and written into its seal
// where the platform makes seals.
class PackageUnpacker::SealsAsWritten::File final : public WrittenFile {
 public:
  File(SealsAsWritten& owner, std::string name, std::unique_ptr<SealWriter> writer)
      : owner_(owner),
        name_(std::move(name)),
        writer_(std::move(writer)),
        sealing_(writer_ != nullptr),
        sha256_(owner.signatures_.Digest()) {}

  bool Put(const uint8_t* data, size_t length) override {
    if (sha256_ == nullptr) return true;
    if (sealing_) {
      try {
        writer_->Write(data, length);
      } catch (const RunError&) {
        // (No room for the seal: the file is sealed after the unpacking, or
        // hashed at its name.)
        writer_.reset();
        sha256_.reset();
        return true;
      }
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    digest_.crc = Crc32(digest_.crc, bytes, length);
    digest_.size += length;
    sha256_->Update(bytes, length);
    return true;
  }

  void Unnamed(intptr_t handle) override {
    if (sha256_ == nullptr || sealing_ || !owner_.keeping_in_place_) return;
    try {
      in_place_ = owner_.files_.KeepUnnamed(handle);
    } catch (const RunError&) {
      // (Kept once unpacked instead.)
    }
  }

  void Named() override {
    if (sha256_ == nullptr) return;
    if (in_place_) {
      // Kept as the library wrote it, before anyone could open it: the
      // file itself, watched for any process that opens it for writing.
      const std::string path = JoinPath(owner_.folder_, name_);
      SealedSource kept{std::move(in_place_), owner_.files_.LastWriteTime(path)};
      digest_.sha256 = sha256_->Finish();
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.kept_[UCase(name_)] = {std::move(kept), digest_};
      return;
    }
    if (!sealing_) {
      // The platform keeps the file itself once it is held: what is held
      // must be these bytes.
      digest_.sha256 = sha256_->Finish();
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.written_[UCase(name_)] = digest_;
      return;
    }
    const std::string path = JoinPath(owner_.folder_, name_);
    try {
      // The time the name has now: a later one shows a write since.
      SealedSource kept{nullptr, owner_.files_.LastWriteTime(path)};
      kept.file = writer_->Keep(path);
      digest_.sha256 = sha256_->Finish();
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.kept_[UCase(name_)] = {std::move(kept), digest_};
    } catch (const RunError&) {
      // Sealed after the unpacking instead.
    }
  }

 private:
  SealsAsWritten& owner_;
  const std::string name_;
  std::unique_ptr<SealWriter> writer_;
  const bool sealing_;
  std::unique_ptr<Sha256> sha256_;  // null once the file is given up
  PackageFile digest_;
  std::unique_ptr<SealedFile> in_place_;  // the file kept as written, unnamed
};

std::unique_ptr<WrittenFile> PackageUnpacker::SealsAsWritten::Begin(const std::string& path) {
  // Folders are not kept: a file the installation takes lands under its name.
  if (path.find('\\') != std::string::npos || !IsInstalledName(path)) return nullptr;
  std::unique_ptr<SealWriter> writer;
  try {
    // A file the library hands over before naming it is kept as it is: no
    // copy of it is written.
    if (sealing_ && !keeping_in_place_) writer = files_.NewSeal(folder_);
  } catch (const RunError&) {
    // (No seal in this folder: the file is only hashed as it passes.)
  }
  // Without a writer the file is sealed, or held where the platform keeps
  // the file itself, once unpacked: its bytes are hashed as they pass all
  // the same, for what is then kept to be checked against.
  return std::make_unique<File>(*this, path, std::move(writer));
}

std::optional<std::pair<SealedSource, PackageFile>> PackageUnpacker::SealsAsWritten::Take(
    const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto kept = kept_.find(UCase(name));
  if (kept == kept_.end()) return std::nullopt;
  std::pair<SealedSource, PackageFile> taken = std::move(kept->second);
  kept_.erase(kept);
  return taken;
}

std::optional<PackageFile> PackageUnpacker::SealsAsWritten::TakeWritten(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto written = written_.find(UCase(name));
  if (written == written_.end()) return std::nullopt;
  PackageFile taken = std::move(written->second);
  written_.erase(written);
  return taken;
}

std::optional<std::vector<PackageFile>> PackageUnpacker::Listing(const std::string& package) {
  cUnzip unzip(unzip_);
  unzip.ZipFile(package);
  std::optional<std::vector<PackageFile>> files;
  RunWithWindowAlive(toolkit_, [&] {
    if (unzip.Directory() == 0 && PackageProblem(unzip).empty()) files = FilesToInstall(unzip);
  });
  return files;
}

std::string PackageUnpacker::ReturnNote(const std::string& path) {
  std::string note;
  try {
    note = files_.ReadPart(path, 0, kMaxReturnNote);
  } catch (const RunError&) {
    return "(nota illeggibile)";
  }
  // One line for the log: line ends become spaces, the rest is escaped there.
  for (char& c : note)
    if (c == '\r' || c == '\n') c = ' ';
  while (!note.empty() && note.back() == ' ') note.pop_back();
  return note;
}

UnpackResult PackageUnpacker::Refused(const std::string& log_line) {
  log_.ScriviLog(log_line);
  return {};
}

UnpackResult PackageUnpacker::Unpack(const std::string& package, const std::string& folder,
                                     const std::vector<std::string>& folders,
                                     const std::string& path_db,
                                     const std::string& read_from) {
  cUnzip unzip(unzip_);
  toolkit_.SetMousePointer(kPointerHourglass);
  const std::string& source = read_from.empty() ? package : read_from;
  unzip.ZipFile(source);
  unzip.UnzipFolder(folder);
  unzip.OverwriteExisting(true);
  SealsAsWritten seals(files_, signatures_, folder);
  const Extraction extraction = Extract(unzip, package, source, seals);
  if (std::optional<UnpackResult> failure = Failure(extraction, folder)) return *failure;
  std::map<std::string, SealedSource> sealed;
  std::optional<FixedFileVersion> version;
  std::variant<std::vector<PackageFile>, UnpackResult> files =
      CheckUnpacked(unzip, folder, seals, sealed, version);
  if (auto* refused = std::get_if<UnpackResult>(&files)) return *refused;
  UnpackResult result = Planned(unzip, std::get<std::vector<PackageFile>>(files), folder, folders,
                                path_db, version);
  result.plan.sealed = std::move(sealed);
  return result;
}

PackageUnpacker::Extraction PackageUnpacker::Extract(cUnzip& unzip, const std::string& package,
                                                     const std::string& source,
                                                     SealsAsWritten& seals) {
  Extraction extraction;
  KeepLastMessage(unzip, package, source, extraction.last_message);
  Progress progress;
  CountEntries(unzip, progress, exit_);
  // A package that cannot be unpacked, or not as the installation needs it,
  // is not an update: nothing from it may be installed. Its entries are
  // looked at before anything is written. Listing selects every entry, so
  // the whole archive is still unpacked.
  RunWithWindowAlive(
      toolkit_,
      [&] {
        extraction.failed = unzip.Directory() != 0;
        if (extraction.failed) return;
        extraction.problem = PackageProblem(unzip);
        if (!extraction.problem.empty()) return;
        const uint64_t sum = ListedBytes(unzip);
        // The seals are written beside the files as they are unpacked: only
        // where the folder has room for both, as it needs once they are sealed.
        const std::optional<uint64_t> free = files_.FreeSpace(unzip.UnzipFolder());
        seals.Sealing(free && *free / 2 >= sum);
        seals.KeepingInPlace(files_.KeepsUnnamed(unzip.UnzipFolder()));
        unzip.Written(&seals);
        progress.total = sum;
        progress.started = 0;
        extraction.last_message.clear();
        extraction.failed = unzip.Unzip();
        progress.done = sum;
      },
      [&] {
        toolkit_.ShowProgress(kProgressEstrazione, progress.done.load(), progress.total.load());
      });
  toolkit_.HideProgress();
  extraction.no_space = extraction.failed && unzip.LastCode() == kUnzipNoSpace;
  // Nothing may call back into this frame once it is gone.
  unzip.Progress = nullptr;
  unzip.Cancel = nullptr;
  unzip.Written(nullptr);
  return extraction;
}

std::optional<UnpackResult> PackageUnpacker::Failure(const Extraction& extraction,
                                                     const std::string& folder) {
  if (exit_.Requested()) {
    UnpackResult interrupted;
    interrupted.kind = UnpackResult::Kind::kInterrupted;
    return interrupted;
  }
  if (extraction.failed) {
    if (extraction.no_space)
      throw RunError(kErrDiskFull, "Spazio insufficiente nella cartella " + folder +
                                       " per estrarre il pacchetto (" + extraction.last_message +
                                       ")");
    std::string reason = "archivio non valido o danneggiato";
    if (!extraction.last_message.empty()) reason += " (" + extraction.last_message + ")";
    return Refused(kLogPacchettoNonEstratto + reason);
  }
  if (!extraction.problem.empty()) return Refused(kLogPacchettoNonValido + extraction.problem);
  return std::nullopt;
}

std::variant<std::vector<PackageFile>, UnpackResult> PackageUnpacker::CheckUnpacked(
    const cUnzip& unzip, const std::string& folder, SealsAsWritten& seals,
    std::map<std::string, SealedSource>& sealed, std::optional<FixedFileVersion>& version) {
  std::vector<PackageFile> files = FilesToInstall(unzip);
  for (PackageFile& file : files) {
    // A link or a folder in its place was not unpacked as a file.
    const std::string path = JoinPath(folder, file.name);
    if (!IsPlainFile(files_, path))
      return Refused(std::string(kLogPacchettoNonValido) +
                     (EqualsIgnoreCase(file.name, kMainExecutable) ? kMainExecutable : file.name) +
                     " non è stato estratto come file");
    // What the copies will be checked against: the file as it was unpacked,
    // which must be what the package's directory describes.
    std::optional<PackageFile> digest;
    // What the version guard compares is the release of the bytes hashed
    // here, never of whatever lies at the name by the time it looks.
    const bool main_executable = EqualsIgnoreCase(file.name, kMainExecutable);
    // The digest taken as the library wrote the file, where what is kept
    // of it is made only now.
    std::optional<PackageFile> as_written;
    auto kept = seals.Take(file.name);
    if (kept) {
      // Sealed, or kept in place, and hashed as it was unpacked.
      digest = kept->second;
      if (main_executable)
        version = versions_.Query(kept->first.file ? kept->first.file->Path() : path);
      // A file kept in place that a process opened for writing since (the
      // version read too) is kept anew, as a file never kept.
      if (kept->first.file && !kept->first.file->Unchanged()) {
        as_written = kept->second;
        kept.reset();
      } else {
        sealed[path] = std::move(kept->first);
      }
    } else {
      as_written = seals.TakeWritten(file.name);
    }
    if (!kept) {
      digest = KeepNow(path, main_executable, sealed, version);
      // Between its writing and its seal or hold the name was open to any
      // process of the user: what is kept must be what the library wrote.
      if (as_written) {
        const std::string difference = DifferenceFromUnpacked(digest, *as_written);
        if (!difference.empty())
          return Refused(std::string(kLogPacchettoNonValido) + path + " " + difference);
      }
    }
    if (file.size == kSizeNotListed && digest) file.size = digest->size;
    if (!digest || digest->size != file.size || digest->crc != file.crc)
      return Refused(std::string(kLogPacchettoNonValido) + file.name +
                     " estratto non corrisponde alla directory del pacchetto");
    file.sha256 = digest->sha256;
  }
  return files;
}

std::optional<PackageFile> PackageUnpacker::KeepNow(const std::string& path, bool main_executable,
                                                    std::map<std::string, SealedSource>& sealed,
                                                    std::optional<FixedFileVersion>& version) {
  std::optional<PackageFile> digest;
  RunWithWindowAlive(toolkit_, [&] {
    // Kept as it is before it is hashed, where the platform can: the
    // copies take the bytes hashed here, and need not read them back.
    SealedSource kept{nullptr, files_.LastWriteTime(path)};
    try {
      kept.file = files_.Seal(path);
    } catch (const RunError&) {
      // (No room for the seal, or none of it in this folder: the file is
      // hashed at its name, and every copy of it read back.)
      files_.Hold(path);
    }
    std::unique_ptr<Sha256> sha256 = signatures_.Digest();
    const std::string& hashed = kept.file ? kept.file->Path() : path;
    digest = DigestOf(files_, hashed, sha256.get());
    if (main_executable) version = versions_.Query(hashed);
    if (kept.file) sealed[path] = std::move(kept);
  });
  return digest;
}

UnpackResult PackageUnpacker::Planned(const cUnzip& unzip, const std::vector<PackageFile>& files,
                                      const std::string& folder,
                                      const std::vector<std::string>& folders,
                                      const std::string& path_db,
                                      const std::optional<FixedFileVersion>& version) {
  UnpackResult result;
  result.kind = UnpackResult::Kind::kUnpacked;
  result.plan = MakeInstallationPlan(files, folder, folders, path_db);
  for (int32_t i = 1; i <= unzip.FileCount(); ++i)
    if (unzip.FileDirectory(i).empty() && EqualsIgnoreCase(unzip.Filename(i), kFileRitorno))
      result.declared_return = ReturnNote(JoinPath(folder, kFileRitorno));
  result.version = version;
  result.plan.version = VersionText(version);
  return result;
}

}  // namespace qd
