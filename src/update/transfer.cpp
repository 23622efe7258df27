#include "update/transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/package_signature.h"
#include "update/partial_download.h"
#include "update/record_text.h"
#include "update/window_pump.h"

namespace qd {
namespace {

constexpr char kLogScaricoNonRiuscito[] = "Scarico non riuscito: ";
constexpr char kMsgErroreDownload[] =
    "Errore durante il download. Verificare che il collegamento ad internet sia funzionante";
// A transfer cut and asked for again from where it stopped; one that starts
// over, and why; what a transfer of more than one answer moved.
constexpr char kLogRipresa[] = "Scarico interrotto a ";
constexpr char kLogDaCapo[] = "Scarico ricominciato da capo: ";
constexpr char kLogCompletato[] = "Scarico completato: ";
constexpr char kFermato[] = "Trasferimento interrotto su richiesta";

// What the file holds, and how the rest of it may be asked for.
struct Held {
  uint64_t bytes = 0;  // at the file's start, each where the resource has it
  std::string if_range;  // the strong validator they came with; "" for none
  std::optional<uint64_t> length;  // the whole resource's
  HttpValidators validators;       // of the answer the bytes began with
  std::string content_type;
  // Whether the rest may be asked for.
  bool GoesOn() const { return bytes > 0 && !if_range.empty() && length && bytes < *length; }
};

// Thrown by the sink when an answer cannot go on with what is held.
struct AskAnew {
  std::string why;
};

std::string SpanText(uint64_t first, uint64_t last, std::optional<uint64_t> total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         (total ? std::to_string(*total) : std::string("*"));
}

// Whether a 206's own validator, when it carries the kind `if_range` is,
// says another version than the one asked for.
bool OtherVersion(const HttpHead& head, const std::string& if_range) {
  const bool tag = !if_range.empty() && (if_range[0] == '"' || if_range.rfind("W/", 0) == 0);
  const std::string& own = tag ? head.validators.etag : head.validators.last_modified;
  return !own.empty() && own != if_range;
}

// Appends the body to a file in large pieces, so memory stays bounded
// whatever the package size. Runs on the transfer's worker: the window's
// thread reads only the counts, which are atomic, and the notes once the
// worker has ended.
class FileSink final : public HttpSink {
 public:
  // `check`, when given, is fed every byte as it is written, in the same
  // large pieces, on a thread of its own, once each piece is written.
  // `held` is what the file holds; `partials`, when given, keep its record
  // for `url`.
  FileSink(Files& files, std::string path, SignatureCheck* check, const ExitRequest& exit,
           Held& held, PartialDownloads* partials, std::string url)
      : files_(files),
        path_(std::move(path)),
        exit_(exit),
        held_(held),
        partials_(partials),
        url_(std::move(url)),
        out_(files, path_, [this](std::string piece) { return Written(std::move(piece)); }) {
    position_ = held_.bytes;
    total_ = held_.length.value_or(0);
    if (check) hasher_.emplace(*check);
  }

  // Before each request: whether it asks for the rest of what is held.
  void Expect(bool sequel) {
    sequel_ = sequel;
    storing_ = false;
    going_on_ = false;
  }

  void Headed(const HttpHead& head) override {
    storing_ = false;
    if (sequel_) {
      SequelVerdict verdict = JudgeSequel(head, held_.bytes, *held_.length, held_.if_range);
      switch (verdict.kind) {
        case SequelVerdict::Kind::kGoesOn:
          storing_ = going_on_ = true;
          return;
        case SequelVerdict::Kind::kAskAnew:
          throw AskAnew{verdict.why};
        case SequelVerdict::Kind::kOther:
          return;
        case SequelVerdict::Kind::kWhole:
          notes_.push_back(kLogDaCapo + verdict.why);
          DropHeld();
          break;  // and taken as the answer to a whole request
      }
    }
    // An error page is never stored.
    if (head.status < 200 || head.status > 299) return;
    storing_ = true;
    held_.validators = head.validators;
    held_.content_type = head.content_type;
    held_.length = head.length;
    held_.if_range = head.status == 200 && head.length && *head.length > 0
                         ? IfRangeValidator(head)
                         : std::string();
    if (!partials_) return;
    // Recorded for a run that follows a killed one; nothing is lost when it
    // cannot be.
    if (held_.if_range.empty() || !partials_->Record(PartialRecord{url_, held_.if_range,
                                                                   held_.validators,
                                                                   *held_.length}))
      partials_->Forget();
  }

  void Announced(uint64_t size) override {
    if (!going_on_) total_ = size;
  }

  void Write(const char* data, size_t size) override {
    received_ += size;
    if (!storing_) return;
    position_ += size;
    out_.Write(data, size);
  }

  bool Stopped() override { return exit_.Requested(); }

  // Hands the bytes the file holds to the check (bytes taken over from an
  // earlier run), in order; a stop ends it (RunError kErrTransfer).
  void FeedHeld() {
    if (!hasher_ || held_.bytes == 0) return;
    std::string spare;
    files_.ReadInPieces(path_, [&](const char* data, size_t size) {
      if (exit_.Requested()) throw RunError(kErrTransfer, kFermato);
      spare.assign(data, size);
      spare = hasher_->Pass(std::move(spare));
      hashed_ += size;
    });
  }

  // What is held goes: the file is emptied, and the check, when it was fed
  // any of it, no longer stands for the file.
  void DropHeld() {
    out_.Drop();
    if (PathExists(files_, path_)) files_.Delete(path_);
    files_.CreateNew(path_);
    held_ = Held{};
    if (hashed_ > 0) spoiled_ = true;
    position_ = 0;
  }

  // Writes what is gathered; with a check, returns once every byte written
  // is hashed too.
  void Finish() {
    out_.Flush();
    if (hasher_) hasher_->Wait();
  }

  // Bytes in the file (and on their way to it), and the size it will have.
  uint64_t Position() const { return position_.load(); }
  uint64_t Total() const { return total_.load(); }
  // Bytes of answers' bodies received.
  uint64_t Received() const { return received_.load(); }
  // Bytes the check was fed, each the file's at its offset; 0 when the
  // check no longer stands for the file.
  uint64_t Hashed() const { return spoiled_ ? 0 : hashed_; }
  // For the log, once the worker has ended.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

 private:
  // Each piece once it is in the file: held, and handed to the check while
  // the check stands for the file.
  std::string Written(std::string piece) {
    held_.bytes += piece.size();
    if (!hasher_ || spoiled_) return piece;
    hashed_ += piece.size();
    return hasher_->Pass(std::move(piece));
  }

  Files& files_;
  std::string path_;
  const ExitRequest& exit_;
  Held& held_;
  PartialDownloads* partials_;
  std::string url_;
  bool sequel_ = false;    // the request asks for the rest of what is held
  bool storing_ = false;   // the answer's body goes to the file
  bool going_on_ = false;  // ... after what is held
  bool spoiled_ = false;
  FileAppender out_;
  uint64_t hashed_ = 0;  // bytes written and handed to the check
  std::vector<std::string> notes_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> position_{0};
  std::atomic<uint64_t> total_{0};  // 0: not known
  std::optional<BackgroundCheck> hasher_;  // last: its thread ends first
};

// The pause before the request that follows the `made`th: `first`, doubled
// each time, eight times `first` at most.
std::chrono::milliseconds PauseAfter(std::chrono::milliseconds first, int made) {
  return first * (1 << std::min(made - 1, 3));
}

}  // namespace

std::chrono::milliseconds FirstPauseFrom(const std::string& text) {
  uint64_t ms = 0;
  if (!ParseDecimal(text, ms) || ms >= static_cast<uint64_t>(kFirstPause.count()))
    return kFirstPause;
  return std::chrono::milliseconds(ms);
}

SequelVerdict JudgeSequel(const HttpHead& head, uint64_t held, uint64_t length,
                          const std::string& if_range) {
  using Kind = SequelVerdict::Kind;
  if (head.status == 200)
    return {Kind::kWhole, "il server ha inviato il file intero (cambiato, o senza intervalli)"};
  if (head.status == kHttpRangeNotSatisfiable)
    return {Kind::kAskAnew, "il server non ha l'intervallo chiesto (416)"};
  if (head.status != kHttpPartialContent) return {Kind::kOther, ""};
  const std::string wanted = SpanText(held, length - 1, length);
  const std::optional<HttpContentRange>& range = head.content_range;
  if (!range || !range->span)
    return {Kind::kAskAnew, "risposta 206 senza Content-Range " + wanted};
  if (range->span->first != held || range->span->last != length - 1 || range->total != length ||
      (head.length && *head.length != length - held))
    return {Kind::kAskAnew, "Content-Range " +
                                SpanText(range->span->first, range->span->last, range->total) +
                                " invece di " + wanted};
  // A server that ignores If-Range may serve a range of another version.
  if (OtherVersion(head, if_range))
    return {Kind::kAskAnew, "risposta 206 di un'altra versione del file"};
  return {Kind::kGoesOn, ""};
}

HttpResponse Transfer::HttpFile(const std::string& sUrl, const std::string& sFIle,
                                SignatureCheck* check, const HttpValidators& if_changed) {
  toolkit_.SetMousePointer(kPointerHourglass);
  if (IsBlank(sUrl)) return {};

  hashed_ = fetched_ = reused_ = 0;
  Held held;
  std::string partial = sFIle + kSuffissoParziale;
  std::optional<AdoptedPartial> adopted;
  if (partials_) {
    partial = partials_->DataPath();
    adopted = partials_->Adopt(sUrl);
  }
  if (adopted) {
    held.bytes = reused_ = adopted->bytes;
    held.if_range = adopted->record.if_range;
    held.length = adopted->record.length;
    held.validators = adopted->record.validators;
  } else {
    if (PathExists(files_, partial)) files_.Delete(partial);
    files_.CreateNew(partial);
  }
  FileSink sink(files_, partial, check, exit_, held, partials_, sUrl);
  // Whatever ends the transfer, its record goes with it, and its bytes
  // unless they are the file: only a killed run leaves them.
  auto drop_partial = [&] {
    if (partials_) partials_->Forget();
    DeleteBestEffort(files_, log_, partial);
  };

  HttpResponse response;
  std::optional<std::string> failure;
  int requests = 0;
  bool fed = false;
  for (;;) {
    ++requests;
    const bool sequel = held.GoesOn();
    HttpRequest request{sUrl, requests == 1 ? if_changed : HttpValidators{}, {}, {}};
    if (sequel) {
      request.ranges.from = held.bytes;
      request.if_range = held.if_range;
    }
    enum class Ended { kAnswered, kCut, kAskAnew } ended = Ended::kAnswered;
    std::string why;
    try {
      RunWithWindowAlive(
          toolkit_,
          [&] {
            if (!std::exchange(fed, true)) sink.FeedHeld();
            sink.Expect(sequel);
            try {
              response = http_.Fetch(request, sink);
            } catch (const HttpCut& cut) {
              ended = Ended::kCut;
              why = cut.Description();
            } catch (const AskAnew& ask) {
              ended = Ended::kAskAnew;
              why = ask.why;
            }
            // What came before a cut is kept: it is the resource's beginning.
            sink.Finish();
            if (ended == Ended::kAskAnew) sink.DropHeld();
          },
          [&] { toolkit_.ShowProgress(kProgressScarico, sink.Position(), sink.Total()); });
    } catch (const RunError& error) {
      if (error.Number() != kErrTransfer) {  // the file could not be written
        toolkit_.HideProgress();
        DeleteBestEffort(files_, log_, partial);
        if (partials_) partials_->Forget();
        throw;
      }
      failure = error.Description();
      break;
    }
    for (const std::string& note : sink.TakeNotes()) log_.ScriviLog(note);
    if (ended == Ended::kAnswered) break;
    if (ended == Ended::kAskAnew) log_.ScriviLog(kLogDaCapo + why);
    if ((ended == Ended::kCut && !held.GoesOn()) || requests >= kRichiesteMassime) {
      failure = why;
      break;
    }
    if (ended == Ended::kCut)
      log_.ScriviLog(kLogRipresa + std::to_string(held.bytes) + " byte di " +
                     std::to_string(*held.length) + ", si riprende (richiesta " +
                     std::to_string(requests + 1) + " di " + std::to_string(kRichiesteMassime) +
                     "): " + why);
    const auto until = std::chrono::steady_clock::now() + PauseAfter(first_pause_, requests);
    RunWithWindowAlive(toolkit_, [&] {
      while (!exit_.Requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    if (exit_.Requested()) {
      failure = kFermato;
      break;
    }
  }
  toolkit_.HideProgress();
  fetched_ = sink.Received();
  const bool whole = response.status >= 200 && response.status <= 299;
  if (!failure && whole && held.length && held.bytes != *held.length)
    failure = "ricevuti " + std::to_string(held.bytes) + " byte di " + std::to_string(*held.length);
  if (failure) {
    // Whatever went wrong, no partial body stays behind.
    drop_partial();
    if (exit_.Requested()) return {};  // stopped by the exit button
    log_.ScriviLog(kLogScaricoNonRiuscito + *failure);
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return {};
  }

  // The package has not changed since the one asked about: nothing to store.
  if (response.status == kHttpNotModified && !if_changed.Empty() && requests == 1) {
    drop_partial();
    return response;
  }
  // An error page is never a package: a status other than 2xx takes the
  // path of a failed transfer.
  if (!whole) {
    drop_partial();
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto con lo stato ") +
                   std::to_string(response.status));
    toolkit_.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return response;
  }
  if (held.bytes == 0) {
    drop_partial();
    if (PathExists(files_, sFIle)) files_.Delete(sFIle);
    log_.ScriviLog(kLogScaricoNonRiuscito + std::string("il server ha risposto senza contenuto"));
    return response;
  }
  files_.Rename(partial, sFIle);
  if (partials_) partials_->Forget();
  if (check) hashed_ = sink.Hashed();
  if (requests > 1 || reused_ > 0) {
    log_.ScriviLog(kLogCompletato + std::to_string(fetched_) + " byte ricevuti in " +
                   std::to_string(requests) + " richieste, " + std::to_string(reused_) +
                   " byte ripresi da un'esecuzione precedente");
    // The file is the resource whole, whatever the last answer held.
    HttpHead& head = response;
    head.status = 200;
    head.validators = held.validators;
    head.content_type = held.content_type;
    head.content_range.reset();
    head.length = held.bytes;
    response.body_size = held.bytes;
  }
  return response;
}

}  // namespace qd
