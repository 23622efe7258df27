// One transfer of the download: a URL fetched into a file of the run
// folder while the window stays alive, shown on the progress bar, stopped
// by the exit button, and fed to the signature check as it is written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/signatures.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"

namespace qd {

// The body is written under this suffix and renamed once complete.
inline constexpr char kSuffissoParziale[] = ".part";

// Window's thread only: the transfer itself runs on a worker, which touches
// only the file, the check and the counters the progress bar reads.
class Transfer {
 public:
  Transfer(Toolkit& toolkit, Files& files, Http& http, Log& log, const ExitRequest& exit)
      : toolkit_(toolkit), files_(files), http_(http), log_(log), exit_(exit) {}

  // Fetches `sUrl` into the file `sFIle`. A blank URL does nothing. The body
  // goes to sFIle + ".part" (and to `check`, when given, as it arrives) and
  // is renamed to sFIle once it arrived whole.
  // A transfer failure or a status other than 2xx shows the download error
  // box and leaves no file; an empty body deletes an existing sFIle. Each of
  // these logs its cause. Sets
  // the hourglass pointer. Throws RunError when the file cannot be written.
  // A transfer stopped by the exit button leaves no file and shows nothing.
  // With `if_changed` not empty the request is conditional, and a 304
  // answer is no error: it leaves no file, shows nothing, and is returned
  // (a 304 to an unconditional request is an error status like any other).
  // Returns the response; status 0 when the transfer failed.
  HttpResponse HttpFile(const std::string& sUrl, const std::string& sFIle,
                        SignatureCheck* check = nullptr, const HttpValidators& if_changed = {});

  // Bytes the last HttpFile wrote to the file it stored and handed to its
  // check; 0 when it stored nothing.
  uint64_t Hashed() const { return hashed_; }

 private:
  Toolkit& toolkit_;
  Files& files_;
  Http& http_;
  Log& log_;
  const ExitRequest& exit_;
  uint64_t hashed_ = 0;
};

}  // namespace qd
