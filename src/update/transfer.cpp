#include "update/transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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
constexpr char kMotivoSostituito[] = "il file scritto è stato sostituito durante lo scarico - ";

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
  // `held` is what the file holds; the options' `partials`, when given,
  // keep its record for `url`.
  // The body goes to `file`, open for the whole transfer.
  FileSink(OwnFile& file, SignatureCheck* check, const ExitRequest& exit, Held& held,
           const TransferOptions& options, std::string url)
      : file_(file),
        exit_(exit),
        held_(held),
        partials_(options.partials),
        to_disk_as_written_(options.to_disk_as_written),
        url_(std::move(url)),
        out_(file, [this](std::string piece) { return Written(std::move(piece)); }) {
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
    for (uint64_t offset = 0; offset < held_.bytes;) {
      if (exit_.Requested()) throw RunError(kErrTransfer, kTrasferimentoFermato);
      spare = file_.Read(offset, static_cast<size_t>(
                                     std::min<uint64_t>(held_.bytes - offset, Files::kReadPiece)));
      if (spare.empty()) throw RunError(kErrTransfer, "scarico parziale più corto del previsto");
      const size_t size = spare.size();
      spare = hasher_->Pass(std::move(spare));
      offset += size;
      hashed_ += size;
    }
  }

  // What is held goes: the file is emptied, and the check, when it was fed
  // any of it, no longer stands for the file.
  void DropHeld() {
    out_.Drop();
    file_.Truncate();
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
    if (to_disk_as_written_) file_.StartFlush();
    if (!hasher_ || spoiled_) return piece;
    hashed_ += piece.size();
    return hasher_->Pass(std::move(piece));
  }

  OwnFile& file_;
  const ExitRequest& exit_;
  Held& held_;
  PartialDownloads* partials_;
  const bool to_disk_as_written_;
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

NextRequest AskAgain(RequestEnd ended, bool goes_on, int made) {
  switch (ended) {
    case RequestEnd::kAnswered:
      return NextRequest::kNone;
    case RequestEnd::kFailed:
      return NextRequest::kGiveUp;
    case RequestEnd::kCut:
      return goes_on && made < kRichiesteMassime ? NextRequest::kRest : NextRequest::kGiveUp;
    case RequestEnd::kAskAnew:
      return made < kRichiesteMassime ? NextRequest::kWhole : NextRequest::kGiveUp;
  }
  return NextRequest::kGiveUp;
}

TransferEnd JudgeEnd(const RequestsMade& made) {
  using Kind = TransferEnd::Kind;
  const bool whole = made.status >= 200 && made.status <= 299;
  if (made.failure) return {Kind::kFailed, *made.failure};
  if (whole && made.length && made.held != *made.length)
    return {Kind::kFailed, "ricevuti " + std::to_string(made.held) + " byte di " +
                               std::to_string(*made.length)};
  // The package has not changed since the one asked about: nothing to store.
  if (made.status == kHttpNotModified && made.conditional && made.count == 1)
    return {Kind::kNotModified, ""};
  // An error page is never a package: a status other than 2xx takes the
  // path of a failed transfer.
  if (!whole) return {Kind::kErrorStatus, kRispostoConStato + std::to_string(made.status)};
  if (made.held == 0) return {Kind::kEmpty, "il server ha risposto senza contenuto"};
  return {Kind::kStored, ""};
}

namespace {

// Where a transfer writes its body, and what the body already holds.
struct Start {
  std::string partial;
  std::unique_ptr<OwnFile> file;  // open on `partial` for the whole transfer
  Held held;
  uint64_t reused = 0;  // bytes taken over from a killed run
};

// How one request went: its answer, or why it did not come.
struct Attempt {
  RequestEnd end = RequestEnd::kAnswered;
  std::string why;
  HttpResponse response;
};

// What the requests of a transfer came to.
struct Asked {
  HttpResponse response;  // the answer that ended them, when one did
  std::optional<std::string> failure;
  int requests = 0;
};

// The requests of one transfer of `url`, each on a worker while the window
// stays alive, until one is answered or the transfer gives up.
class TransferRequests {
 public:
  TransferRequests(const TransferTools& tools, const TransferOptions& options,
                   const std::string& url, const HttpValidators& if_changed)
      : tools_(tools), options_(options), url_(url), if_changed_(if_changed) {}

  // Requests until one is answered or the transfer gives up, with a pause
  // before each one after the first.
  Asked AskUntilDone(FileSink& sink, const Start& start) {
    Asked asked;
    for (;;) {
      ++asked.requests;
      Attempt attempt = Request(sink, start, asked.requests);
      if (attempt.end == RequestEnd::kFailed) {
        asked.failure = attempt.why;
        return asked;
      }
      for (const std::string& note : sink.TakeNotes()) tools_.log.ScriviLog(note);
      const NextRequest next = AskAgain(attempt.end, start.held.GoesOn(), asked.requests);
      if (next == NextRequest::kNone) {
        asked.response = std::move(attempt.response);
        return asked;
      }
      if (attempt.end == RequestEnd::kAskAnew) tools_.log.ScriviLog(kLogDaCapo + attempt.why);
      if (next == NextRequest::kGiveUp) {
        asked.failure = attempt.why;
        return asked;
      }
      if (next == NextRequest::kRest)
        tools_.log.ScriviLog(kLogRipresa + std::to_string(start.held.bytes) + " byte di " +
                       std::to_string(*start.held.length) + ", si riprende (richiesta " +
                       std::to_string(asked.requests + 1) + " di " +
                       std::to_string(kRichiesteMassime) + "): " + attempt.why);
      if (!Pause(asked.requests)) {
        asked.failure = kTrasferimentoFermato;
        return asked;
      }
    }
  }

 private:
  // The `made`th request, for the rest of what is held when it may be gone
  // on from. A file that cannot be written ends the transfer (RunError),
  // leaving nothing.
  Attempt Request(FileSink& sink, const Start& start, int made) {
    const Held& held = start.held;
    const bool sequel = held.GoesOn();
    HttpRequest request{url_, made == 1 ? if_changed_ : HttpValidators{}, {}, {}};
    if (sequel) {
      request.ranges.from = held.bytes;
      request.if_range = held.if_range;
    }
    Attempt attempt;
    try {
      RunWithWindowAlive(
          tools_.toolkit, [&] { attempt = Fetch(sink, request, sequel, made == 1); },
          [&] { tools_.toolkit.ShowProgress(kProgressScarico, sink.Position(), sink.Total()); });
    } catch (const RunError& error) {
      if (error.Number() != kErrTransfer) {  // the file could not be written
        tools_.toolkit.HideProgress();
        DeleteBestEffort(tools_.files, tools_.log, start.partial);
        if (options_.partials) options_.partials->Forget();
        throw;
      }
      attempt.end = RequestEnd::kFailed;
      attempt.why = error.Description();
    }
    return attempt;
  }

  // On the worker: one request's answer into the sink.
  Attempt Fetch(FileSink& sink, const HttpRequest& request, bool sequel, bool first) {
    Attempt attempt;
    if (first) sink.FeedHeld();
    sink.Expect(sequel);
    try {
      attempt.response = tools_.http.Fetch(request, sink);
    } catch (const HttpCut& cut) {
      attempt.end = RequestEnd::kCut;
      attempt.why = cut.Description();
    } catch (const AskAnew& ask) {
      attempt.end = RequestEnd::kAskAnew;
      attempt.why = ask.why;
    }
    // What came before a cut is kept: it is the resource's beginning.
    sink.Finish();
    if (attempt.end == RequestEnd::kAskAnew) sink.DropHeld();
    return attempt;
  }

  // The pause after the `made`th request; false when the exit button ended it.
  bool Pause(int made) {
    const auto until = std::chrono::steady_clock::now() + PauseAfter(options_.first_pause, made);
    RunWithWindowAlive(tools_.toolkit, [&] {
      while (!tools_.exit.Requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    return !tools_.exit.Requested();
  }

  const TransferTools& tools_;
  const TransferOptions& options_;
  const std::string& url_;
  const HttpValidators& if_changed_;
};

// One call of Transfer::HttpFile, phase by phase: where the body goes, its
// requests (TransferRequests), and how the file is taken once they are over.
class TransferRun {
 public:
  TransferRun(const TransferTools& tools, const TransferOptions& options, const std::string& url,
              const std::string& file, SignatureCheck* check, const HttpValidators& if_changed)
      : tools_(tools), options_(options), url_(url), file_(file), check_(check),
        if_changed_(if_changed) {}

  TransferResult Run() {
    Start start = Begin();
    FileSink sink(*start.file, check_, tools_.exit, start.held, options_, url_);
    Asked asked = TransferRequests(tools_, options_, url_, if_changed_).AskUntilDone(sink, start);
    tools_.toolkit.HideProgress();
    TransferResult result;
    result.fetched = sink.Received();
    result.reused = start.reused;
    const TransferEnd end = JudgeEnd(RequestsMade{asked.failure, asked.response.status,
                                                  asked.requests, !if_changed_.Empty(),
                                                  start.held.bytes, start.held.length});
    if (end.kind == TransferEnd::Kind::kStored)
      return Stored(std::move(result), sink, start, std::move(asked));
    Discard(start.partial);
    return Settled(std::move(result), end, std::move(asked));
  }

 private:
  // Where the body goes: a killed run's transfer taken over, or an empty file.
  Start Begin() {
    Start start;
    start.partial = file_ + kSuffissoParziale;
    std::optional<AdoptedPartial> adopted;
    if (options_.partials) {
      start.partial = options_.partials->DataPath();
      adopted = options_.partials->Adopt(url_);
    }
    if (adopted) {
      start.held.bytes = start.reused = adopted->bytes;
      start.held.if_range = adopted->record.if_range;
      start.held.length = adopted->record.length;
      start.held.validators = adopted->record.validators;
      start.file = std::move(adopted->file);
    } else {
      if (PathExists(tools_.files, start.partial)) tools_.files.Delete(start.partial);
      start.file = OpenOwnSettingAside(tools_.files, tools_.log, start.partial, OwnOpen::kReplace);
    }
    return start;
  }

  // Whatever ends the transfer but a stored file, its record goes with it,
  // and its bytes: only a killed run leaves them.
  void Discard(const std::string& partial) {
    if (options_.partials) options_.partials->Forget();
    DeleteBestEffort(tools_.files, tools_.log, partial);
  }

  // A transfer that stored nothing, as `end` says.
  TransferResult Settled(TransferResult result, const TransferEnd& end, Asked asked) {
    using Kind = TransferEnd::Kind;
    if (end.kind == Kind::kFailed && tools_.exit.Requested()) return result;  // the exit button
    if (end.kind != Kind::kFailed) result.response = std::move(asked.response);
    if (end.kind == Kind::kEmpty && PathExists(tools_.files, file_)) tools_.files.Delete(file_);
    if (end.kind == Kind::kNotModified) return result;
    tools_.log.ScriviLog(kLogScaricoNonRiuscito + end.why);
    if (end.kind != Kind::kEmpty) tools_.toolkit.MsgBox(kMsgErroreDownload, kMsgOkOnly, "");
    return result;
  }

  // The file complete: in place, and what it is said to be.
  TransferResult Stored(TransferResult result, const FileSink& sink, const Start& start,
                        Asked asked) {
    tools_.files.Rename(start.partial, file_);
    if (options_.partials) options_.partials->Forget();
    if (!start.file->IsAt(file_)) {
      // Something else came to stand at the name meanwhile: it is no body
      // this transfer wrote, and goes (the entry only).
      DeleteBestEffort(tools_.files, tools_.log, file_);
      std::string line = kLogScaricoNonRiuscito;
      line += kMotivoSostituito;
      line += file_;
      tools_.log.ScriviLog(line);
      return TransferResult{};
    }
    if (check_) result.hashed = sink.Hashed();
    result.response = std::move(asked.response);
    if (asked.requests == 1 && start.reused == 0) return result;
    tools_.log.ScriviLog(kLogCompletato + std::to_string(result.fetched) + " byte ricevuti in " +
                   std::to_string(asked.requests) + " richieste, " +
                   std::to_string(start.reused) + " byte ripresi da un'esecuzione precedente");
    // The file is the resource whole, whatever the last answer held.
    const Held& held = start.held;
    HttpHead& head = result.response;
    head.status = 200;
    head.validators = held.validators;
    head.content_type = held.content_type;
    head.content_range.reset();
    head.length = held.bytes;
    result.response.body_size = held.bytes;
    return result;
  }

  const TransferTools& tools_;
  const TransferOptions& options_;
  const std::string& url_;
  const std::string& file_;
  SignatureCheck* check_;
  const HttpValidators& if_changed_;
};

}  // namespace

TransferResult Transfer::HttpFile(const std::string& sUrl, const std::string& sFIle,
                                  SignatureCheck* check, const HttpValidators& if_changed) {
  tools_.toolkit.SetMousePointer(kPointerHourglass);
  if (IsBlank(sUrl)) return {};
  return TransferRun(tools_, options_, sUrl, sFIle, check, if_changed).Run();
}

}  // namespace qd
