#include "update/download.h"

#include "platform/run_error.h"
#include "platform/text.h"
#include "support/file_version.h"
#include "unzip/c_unzip.h"

namespace qd {
namespace {

// Run folders tried after the plain stamp before the creation is left to fail.
constexpr int kMaxRunFolderSuffix = 1000;
// The body is gathered up to this size before each write to the file.
constexpr size_t kWriteChunk = size_t{1} << 20;


// Appends the body to a file in large pieces, so memory stays bounded
// whatever the package size.
class FileSink final : public HttpSink {
 public:
  // `check`, when given, is fed every byte as it is written, in the same
  // large pieces.
  FileSink(Files& files, std::string path, SignatureCheck* check)
      : files_(files), path_(std::move(path)), check_(check) {
    buffer_.reserve(kWriteChunk);
  }
  void Write(const char* data, size_t size) override {
    buffer_.append(data, size);
    if (buffer_.size() >= kWriteChunk) Flush();
  }
  void Flush() {
    if (buffer_.empty()) return;
    if (check_) check_->Update(buffer_.data(), buffer_.size());
    files_.Append(path_, buffer_);
    buffer_.clear();
  }

 private:
  Files& files_;
  std::string path_;
  SignatureCheck* check_;
  std::string buffer_;
};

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

std::string Download::FreeRunFolder(const std::string& base, const std::string& stamp) {
  // Unpadded stamps of different moments can coincide, and a run that ended
  // abnormally leaves its folder behind: such a folder is never reused.
  std::string folder = JoinPath(base, stamp);
  for (int suffix = 2; PathExists(files_, folder) && suffix <= kMaxRunFolderSuffix; ++suffix)
    folder = JoinPath(base, stamp + "_" + std::to_string(suffix));
  return folder;
}

void Download::DeleteIfPresent(const std::string& path) {
  if (PathExists(files_, path)) files_.Delete(path);
}

bool Download::ScaricaAggiornamenti() {
  log_.ScriviLog(kLogScaricaAggiornamenti);
  std::string stamp = RunStamp(clock_);
  std::string url = UpdateUrl(process_);

  std::string base = JoinPath(process_.Environment("USERPROFILE"), kRunFolderBase);
  package_.PathTemp = base;
  if (!PathExists(files_, base)) files_.CreateFolder(base);
  package_.PathTemp = FreeRunFolder(base, stamp);
  files_.CreateFolder(package_.PathTemp);

  std::string package = JoinPath(package_.PathTemp, kPackageFile);
  log_.ScriviLog(kLogScaricaDa + url);
  log_.ScriviLog(kLogScaricaA + package);
  // With a key, the package is hashed while it streams in.
  std::unique_ptr<SignatureCheck> check = signature_.Required() ? signature_.Begin() : nullptr;
  HttpFile(url, package, check.get());

  if (!IsPlainFile(files_, package)) {
    package_.NonDisponibile = 1;
    return false;
  }
  log_.ScriviLog(kLogScaricoRiuscito);
  if (!PackageVerified(url, package, check.get())) {
    package_.NonDisponibile = 1;
    return false;
  }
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
  if (unzip.Unzip()) {
    // A package that cannot be unpacked is not an update: nothing from it
    // may be installed.
    std::string reason = "archivio non valido o danneggiato";
    if (!last_message.empty()) reason += " (" + last_message + ")";
    log_.ScriviLog(kLogPacchettoNonEstratto + reason);
    package_.NonDisponibile = 1;
    return false;
  }
  package_.VersioneScaricata = LeggiVersione(versions_, JoinPath(package_.PathTemp, kMainExecutable));
  return true;
}

bool Download::PackageVerified(const std::string& url, const std::string& package,
                               SignatureCheck* check) {
  if (!signature_.Required()) return true;
  log_.ScriviLog(kLogVerificaFirma + url + kSuffissoFirma);
  std::optional<std::string> failure = signature_.Failure(url, check);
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

void Download::HttpFile(const std::string& sUrl, const std::string& sFIle,
                        SignatureCheck* check) {
  toolkit_.SetMousePointer(kPointerHourglass);
  if (IsBlank(sUrl)) return;

  const std::string partial = sFIle + kSuffissoParziale;
  DeleteIfPresent(partial);
  FileSink sink(files_, partial, check);
  HttpResponse response;
  try {
    response = http_.Get(sUrl, sink);
    sink.Flush();
  } catch (const RunError& error) {
    // Whatever went wrong, no partial body stays behind.
    try {
      DeleteIfPresent(partial);
    } catch (const RunError&) {
    }
    if (error.Number() != kErrTransfer) throw;  // the file could not be written
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return;
  }

  // An error page is never a package: a status other than 2xx takes the
  // path of a failed transfer.
  if (response.status < 200 || response.status > 299) {
    DeleteIfPresent(partial);
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return;
  }
  if (response.body_size == 0) {
    DeleteIfPresent(partial);
    DeleteIfPresent(sFIle);
    return;
  }
  files_.Rename(partial, sFIle);
}

}  // namespace qd
