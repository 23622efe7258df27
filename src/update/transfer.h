// One transfer of the download: a URL fetched into a file of the run
// folder while the window stays alive, shown on the progress bar, stopped
// by the exit button, and fed to the signature check as it is written. A
// transfer the network cuts goes on where it stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Window's thread only: the transfer itself runs on a worker, which touches
// only the file, the check and the counters the progress bar reads.
class Transfer {
 public:
  Transfer(Toolkit& toolkit, Files& files, Http& http, Log& log, const ExitRequest& exit)
      : toolkit_(toolkit), files_(files), http_(http), log_(log), exit_(exit) {}

  // From then on HttpFile writes its body where `partials` keeps it across
  // runs (rather than beside its file), records it there once an answer
  // says how to go on with it, and goes on first from a transfer of the
  // same URL that a killed run left there. The record goes once the
  // transfer ends in any way; only a run that is killed leaves its bytes.
  void KeepAcrossRuns(PartialDownloads* partials) { partials_ = partials; }
  // The pause before the second request (kFirstPause unless set here); it
  // doubles before each one after, up to eight times this.
  void SetFirstPause(std::chrono::milliseconds pause) { first_pause_ = pause; }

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
  // Returns the response; status 0 when the transfer failed. A file made of
  // more than one answer is returned as the whole resource: status 200, the
  // validators and type of the answer it began with, its length.
  HttpResponse HttpFile(const std::string& sUrl, const std::string& sFIle,
                        SignatureCheck* check = nullptr, const HttpValidators& if_changed = {});

  // Bytes the last HttpFile wrote to the file it stored and handed to its
  // check; 0 when it stored nothing, or when what it stored is not what the
  // check was fed (it started over): the file is then to be checked anew.
  uint64_t Hashed() const { return hashed_; }
  // Bytes of answers' bodies the last HttpFile received, and bytes it took
  // over from a killed run's transfer.
  uint64_t Fetched() const { return fetched_; }
  uint64_t Reused() const { return reused_; }

 private:
  Toolkit& toolkit_;
  Files& files_;
  Http& http_;
  Log& log_;
  const ExitRequest& exit_;
  PartialDownloads* partials_ = nullptr;
  std::chrono::milliseconds first_pause_{kFirstPause};
  uint64_t hashed_ = 0;
  uint64_t fetched_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace qd
