#include "update/transfer.h"

#include <atomic>
#include <optional>
#include <utility>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/package_signature.h"
#include "update/window_pump.h"

namespace qd {
namespace {

// The body is gathered up to this size before each write to the file.
constexpr size_t kWriteChunk = size_t{1} << 20;

constexpr char kLogScaricoNonRiuscito[] = "Scarico non riuscito: ";
constexpr char kMsgErroreDownload[] =
    "Errore durante il download. Verificare che il collegamento ad internet sia funzionante";
// What the progress line calls the transfer.
constexpr char kProgressScarico[] = "Scarico";

// Appends the body to a file in large pieces, so memory stays bounded
// whatever the package size. Runs on the transfer's worker: the window's
// thread reads only the counts, which are atomic.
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
  bool Stopped() override { return exit_.Requested(); }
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

}  // namespace

HttpResponse Transfer::HttpFile(const std::string& sUrl, const std::string& sFIle,
                                SignatureCheck* check, const HttpValidators& if_changed) {
  toolkit_.SetMousePointer(kPointerHourglass);
  if (IsBlank(sUrl)) return {};

  hashed_ = 0;
  const std::string partial = sFIle + kSuffissoParziale;
  if (PathExists(files_, partial)) files_.Delete(partial);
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
    DeleteBestEffort(files_, log_, partial);
    if (exit_.Requested()) return {};           // stopped by the exit button
    if (error.Number() != kErrTransfer) throw;  // the file could not be written
    log_.ScriviLog(kLogScaricoNonRiuscito + error.Description());
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return {};
  }

  auto remove = [this](const std::string& path) {
    if (PathExists(files_, path)) files_.Delete(path);
  };
  // The package has not changed since the one asked about: nothing to store.
  if (response.status == kHttpNotModified && !if_changed.Empty()) {
    remove(partial);
    return response;
  }
  // An error page is never a package: a status other than 2xx takes the
  // path of a failed transfer.
  if (response.status < 200 || response.status > 299) {
    remove(partial);
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto con lo stato ") +
                   std::to_string(response.status));
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return response;
  }
  if (response.body_size == 0) {
    remove(partial);
    remove(sFIle);
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto senza contenuto"));
    return response;
  }
  files_.Rename(partial, sFIle);
  if (check) hashed_ = sink.Hashed();
  return response;
}

}  // namespace qd
