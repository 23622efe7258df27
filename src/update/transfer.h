// One transfer of the download: a URL fetched into a file of the run
// folder while the window stays alive, shown on the progress bar, stopped
// by the exit button, and fed to the signature check as it is written. A
// transfer the network cuts goes on where it stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/signatures.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "update/file_appender.h"

namespace qd {

// What the progress line calls a transfer, whole or by ranges.
inline constexpr char kProgressScarico[] = "Scarico";
// The cause the log gives for an answer of status N (appended) that brings
// no package, whole or by ranges.
inline constexpr char kRispostoConStato[] = "il server ha risposto con lo stato ";

class PartialDownloads;

// The body is written under this suffix and renamed once complete.
inline constexpr char kSuffissoParziale[] = ".part";
// Requests one transfer makes at most: the first, and those that go on
// after the connection failed or that start over.
inline constexpr int kRichiesteMassime = 6;

// How the answer to a request for the rest of a resource (Range from the
// bytes held on, If-Range with the validator they came with) is taken.
struct SequelVerdict {
  enum class Kind {
    kGoesOn,   // 206 with exactly the rest: appended to what is held
    kWhole,    // 200: the whole resource, changed or served without ranges;
               // what is held is dropped and this body taken instead
    kAskAnew,  // 416, or a 206 with other bytes than the rest: what is held
               // is dropped and the whole asked for anew
    kOther,    // any other status, taken as the answer to a whole request is
  };
  Kind kind;
  std::string why;  // for kWhole and kAskAnew, for the log
};
// `held` bytes of a resource of `length` bytes are held (0 < held < length),
// asked for with the validator `if_range`. A 206 goes on only with a
// Content-Range of exactly the rest, and never with a validator of its own
// that says another version.
SequelVerdict JudgeSequel(const HttpHead& head, uint64_t held, uint64_t length,
                          const std::string& if_range);

// The pause before a transfer's second request, as built, and the variable
// (milliseconds) that can only shorten it, so that the tests of a transfer
// asked for again need not wait the pauses out.
inline constexpr std::chrono::milliseconds kFirstPause{500};
inline constexpr char kRetryPauseVariable[] = "QDLULIR_RETRY_PAUSE_MS";
// kFirstPause, or the milliseconds in `text` (the variable's value) when it
// is a number below it.
std::chrono::milliseconds FirstPauseFrom(const std::string& text);

// How one request of a transfer ended.
enum class RequestEnd {
  kAnswered,  // its answer came whole
  kCut,       // the connection failed (HttpCut); what came is kept
  kAskAnew,   // its answer could not go on with what is held, now dropped
  kFailed,    // any other failure: a limit broken, a stop, a bad address
};
// What a transfer does after a request.
enum class NextRequest {
  kNone,    // the answer is the transfer's
  kRest,    // ask for the rest of what is held
  kWhole,   // ask for the whole resource anew
  kGiveUp,  // the transfer fails with the request's cause
};
// The `made`th request (from 1) ended as `ended`; `goes_on` says whether
// what is held may be gone on from (bytes, a strong validator, a length
// they fall short of). A cut goes on only from what may be gone on from, an
// answer that cannot go on starts over, and never beyond kRichiesteMassime
// requests in all.
NextRequest AskAgain(RequestEnd ended, bool goes_on, int made);

// What a transfer's requests came to, as JudgeEnd takes it.
struct RequestsMade {
  std::optional<std::string> failure;  // why they failed, when they did
  int status = 0;                      // the last answer's
  int count = 0;                       // requests made
  bool conditional = false;            // the first one carried conditions
  uint64_t held = 0;                   // bytes the file holds
  std::optional<uint64_t> length;      // the resource's, as the answers gave it
};
// How the file of a transfer is taken once its requests are over.
struct TransferEnd {
  enum class Kind {
    kFailed,       // no file; the download error box, unless stopped
    kNotModified,  // 304 to the conditional first request: no file, no error
    kErrorStatus,  // a status other than 2xx: no file, the download error box
    kEmpty,        // a 2xx without a body: the file removed, no box
    kStored,       // the file is complete
  };
  Kind kind = Kind::kFailed;
  std::string why;  // the cause the log gives, but for kNotModified and kStored
};
// A 2xx that left fewer bytes than the resource's length is a failure too.
TransferEnd JudgeEnd(const RequestsMade& made);

// What a transfer did, returned once it ended.
struct TransferResult {
  // The answer; status 0 when the transfer failed or was stopped. A file
  // made of more than one answer is returned as the whole resource: status
  // 200, the validators and type of the answer it began with, its length.
  HttpResponse response;
  // Bytes written to the file stored and handed to the check; 0 when
  // nothing was stored, or when what was stored is not what the check was
  // fed (it started over): the file is then to be checked anew.
  uint64_t hashed = 0;
  // Bytes of answers' bodies received, and bytes taken over from a killed
  // run's transfer; both also when the transfer failed.
  uint64_t fetched = 0;
  uint64_t reused = 0;
};

// What the transfers work with: the window (progress bar, pointer, boxes),
// the files, the network, the run log and the exit button.
struct TransferTools {
  Toolkit& toolkit;
  Files& files;
  Http& http;
  Log& log;
  const ExitRequest& exit;
};

// How a transfer is made, fixed at its construction.
struct TransferOptions {
  // When given, HttpFile writes its body where `partials` keeps it across
  // runs (rather than beside its file), records it there once an answer
  // says how to go on with it, and goes on first from a transfer of the
  // same URL that a killed run left there. The record goes once the
  // transfer ends in any way; only a run that is killed leaves its bytes.
  PartialDownloads* partials = nullptr;
  // The pause before the second request; it doubles before each one after,
  // up to eight times this.
  std::chrono::milliseconds first_pause{kFirstPause};
  // The body's bytes start for the disk as each piece is written (for a
  // file flushed once it arrived, as the office folder's package is), not
  // when that flush comes.
  bool to_disk_as_written = false;
};

// Window's thread only: the transfer itself runs on a worker, which touches
// only the file, the check and the counters the progress bar reads.
class Transfer {
 public:
  Transfer(Toolkit& toolkit, Files& files, Http& http, Log& log, const ExitRequest& exit,
           TransferOptions options = {})
      : tools_{toolkit, files, http, log, exit}, options_(options) {}

  // Fetches `sUrl` into the file `sFIle`. A blank URL does nothing. The body
  // goes to sFIle + ".part" (and to `check`, when given, as it arrives) and
  // is renamed to sFIle once it arrived whole.
  // A transfer the connection cut after its answer began goes on from the
  // bytes that came, when that answer gave its length and a strong
  // validator: up to kRichiesteMassime requests in all, a short pause
  // before each, each asking for the rest (Range) while the resource is
  // still the one they came from (If-Range). The whole resource in answer
  // (it changed, or the server sends no ranges) replaces what came; a 416
  // or a wrong Content-Range drops it and asks for the whole anew; the
  // pieces of two versions are never joined. Each of these is logged.
  // A transfer failure or a status other than 2xx shows the download error
  // box and leaves no file; an empty body deletes an existing sFIle. Each of
  // these logs its cause. Sets
  // the hourglass pointer. Throws RunError when the file cannot be written.
  // A transfer stopped by the exit button leaves no file and shows nothing.
  // With `if_changed` not empty the request is conditional, and a 304
  // answer is no error: it leaves no file, shows nothing, and is returned
  // (a 304 to an unconditional request is an error status like any other).
  TransferResult HttpFile(const std::string& sUrl, const std::string& sFIle,
                          SignatureCheck* check = nullptr, const HttpValidators& if_changed = {});

 private:
  TransferTools tools_;
  TransferOptions options_;
};

}  // namespace qd
