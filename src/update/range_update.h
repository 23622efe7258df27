// The package brought up to date by byte ranges: the end of the package on
// the server (its ZIP directory) is compared with the package the last run
// verified and kept, and only the entries that changed are fetched; the new
// package is then put together in the run folder, byte for byte the
// server's, from the kept package's unchanged spans and the fetched ones.
// Anything unexpected ends in one whole download, its reason said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "unzip/m_unzip.h"
#include "update/package_directory.h"
#include "update/transfer.h"

namespace qd {

// The local header the server sends ahead of an entry's data that is taken
// from the kept package: where the data begins depends on its length, known
// once its bytes are in. It is `least` bytes long at least (its fixed part
// and name) and `most` at most (the entry's room less its data).
struct HeaderAhead {
  uint64_t at = 0;
  uint64_t least = 0;
  uint64_t most = 0;
  bool operator==(const HeaderAhead&) const = default;
};

// A span of the new package taken from the kept one: `to` in the new
// package, from `from` on in the kept one. With `after`, the span is an
// entry's data and `from` assumes the header ahead of it `most` bytes long;
// a header shorter by k bytes moves the source k bytes on.
struct ReusedSpan {
  uint64_t from = 0;
  ByteSpan to;
  std::optional<HeaderAhead> after;
  bool operator==(const ReusedSpan&) const = default;
};

// An entry's local header in the kept package, as read from it: its length
// with name and extra field, and whether it says nothing but what the
// entry's directory record says (no extra field, no data descriptor, every
// field the record's), so that the record alone tells it is the server's.
struct KeptHeader {
  uint64_t length = 0;
  bool plain = false;
};
// One per entry of the kept package's directory; nothing for an entry whose
// local header is not there as the directory places it.
using KeptHeaders = std::vector<std::optional<KeptHeader>>;
KeptHeaders ReadKeptHeaders(Files& files, const std::string& path,
                            const PackageDirectory& directory);

// How the new package is put together: each byte before `in_hand_from`
// either reused from the kept package or fetched (spans in file order, never
// touching one another); the bytes from `in_hand_from` to the end are those
// the directory's answer brought.
struct SpanPlan {
  std::vector<ReusedSpan> reused;
  std::vector<ByteSpan> fetched;
  uint64_t in_hand_from = 0;
  uint64_t total = 0;
  size_t changed_entries = 0;
  uint64_t FetchedBytes() const;
  uint64_t ReusedBytes() const;
};

struct SpanLimits {
  // Bytes asked for at the end of the package: an end record with the
  // longest comment, and the directory of a package of a few hundred
  // entries.
  uint64_t tail_bytes = 128 * 1024;
  // Fetched spans closer than this are asked for as one: a gap this small
  // costs less than another part or another request.
  uint64_t merge_gap = 64 * 1024;
  // At most this many spans (and, where the server answers one range a
  // request, requests): beyond it the closest spans are merged.
  size_t max_spans = 32;
  // Fewer spans than this are asked for one a request: a round trip each
  // costs less than what a server that answers several ranges with the
  // whole package pushes before that answer is refused at its head.
  size_t several_from = 8;
};

// The plan that makes `fresh` (the server's directory, whose file's bytes
// from `in_hand_from` on are at hand) from the package whose directory is
// `kept` and whose local headers are `kept_headers`. Entry i spans from its
// offset to the next entry's in file order, the last one to the directory.
// An entry of `fresh` whose content `kept` holds under its name (the same
// sizes, CRC-32, method and flags) has its data taken from the kept
// package, whatever its time or extra fields; the bytes around the data
// (local header, data descriptor) are fetched, unless the kept entry is
// the same in everything the directory says, its local header is plain and
// both span as many bytes: then the whole entry is reused. Nothing, with
// `why` set, when the offsets are out of the directory's order or leave an
// entry less room than its header and data need (in either directory), or
// when more than half of the package would be fetched.
std::optional<SpanPlan> PlanSpans(const PackageDirectory& kept, const KeptHeaders& kept_headers,
                                  const PackageDirectory& fresh, uint64_t in_hand_from,
                                  const SpanLimits& limits, std::string& why);

// What a range update ended with.
struct RangeOutcome {
  enum class Kind {
    kNotModified,  // 304: the package has not changed since the one remembered
    kRebuilt,      // the package was put together from kept and fetched spans
    kWhole,        // the server sent the whole package, which was stored
    kFallback,     // a whole download is needed (`reason`)
    kInterrupted,  // the exit button stopped it; no file stays
  };
  Kind kind = Kind::kFallback;
  // The answer that gave the directory (its validators are the package's);
  // with kWhole, the answer that brought the package.
  HttpResponse response;
  std::string reason;
  // kFallback: whether the server already said the package changed, so that
  // the whole download need not ask again.
  bool changed = false;
  uint64_t fetched = 0;  // bytes of the bodies received
  uint64_t reused = 0;   // bytes taken from the kept package
  size_t requests = 0;
  size_t entries = 0;          // kRebuilt: the package's entries
  size_t changed_entries = 0;  // kRebuilt: those fetched
};

// How the answer to the request for the package's end (the last bytes, on
// the conditions of the package remembered) is taken, its body `gathered`
// bytes long.
struct TailVerdict {
  enum class Kind {
    kNotModified,  // 304 to a conditional request
    kWhole,        // 200: the whole package came
    kFallback,     // a whole download is needed (`reason`)
    kDirectory,    // the end of the package: its directory is read from it
  };
  Kind kind = Kind::kFallback;
  std::string reason;
  // kFallback and kDirectory: the server said the package changed (a 206 or
  // a 416 answered the conditions).
  bool changed = false;
  uint64_t total = 0;     // kDirectory: the package's size
  std::string validator;  // kDirectory: the If-Range of every later request
};
// A 206 is the end only when its Content-Range reaches the package's end
// and the body is that span; the package must carry a validator If-Range
// can name (IfRangeValidator).
TailVerdict JudgeTail(const HttpHead& head, uint64_t gathered, bool conditional);

// Window's thread only: each request runs on a worker while the window
// stays alive, shown on the progress bar and stopped by the exit button.
class RangeUpdate {
 public:
  RangeUpdate(Toolkit& toolkit, Files& files, Http& http, Log& log, const ExitRequest& exit,
              SpanLimits limits = {})
      : tools_{toolkit, files, http, log, exit}, limits_(limits) {}

  // Brings `url` into the file `package` from the package file `kept`. The
  // request for the directory carries the conditions `if_changed`; every
  // later one If-Range with the strong ETag of the directory's answer, so
  // that a package replaced meanwhile comes whole (200) and is stored as
  // such, never mixed with the one before. Every request follows
  // redirects anew. A transfer that fails, an answer that does not fit and
  // a package that changed too much each end in kFallback with no file
  // left; the rebuilt package is not checked here. Throws RunError when a
  // file cannot be written.
  RangeOutcome Bring(const std::string& url, const HttpValidators& if_changed,
                     const std::string& kept, const std::string& package);

 private:
  TransferTools tools_;
  SpanLimits limits_;
};

// Whether every entry of the package file `package` unpacks to its
// directory's size and CRC-32, asked of the unzip library while the window
// stays alive; nothing when it does, else why not. Stopped by the exit
// button (the caller tells that from `exit`).
std::optional<std::string> ArchiveFault(Toolkit& toolkit, UnzipEnvironment& unzip,
                                        const std::string& package, const ExitRequest& exit);

}  // namespace qd
