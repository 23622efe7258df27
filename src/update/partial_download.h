// The package's transfer kept beside the run folders while it runs, with
// what it began from, so that a run killed in the middle of it leaves the
// bytes that came for the next run to go on from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/http.h"
#include "support/run_log.h"

namespace qd {

// Beside the run folders, each name after the name of the run that wrote it
// and a dot: the bytes, and their record.
inline constexpr char kSuffissoDatiParziali[] = ".VUVidedi.zip.part";
inline constexpr char kSuffissoRecordParziale[] = ".qdLuLir-parziale.txt";

// What a partial file is the beginning of, and how the rest of it is asked
// for.
struct PartialRecord {
  std::string url;
  std::string if_range;       // the strong validator the rest is asked with
  HttpValidators validators;  // of the answer the file began with
  uint64_t length = 0;        // the whole resource's size, more than 0
  bool operator==(const PartialRecord& other) const {
    return url == other.url && if_range == other.if_range &&
           validators.etag == other.validators.etag &&
           validators.last_modified == other.validators.last_modified && length == other.length;
  }
};

// The record's text: a header line, one line for each field, and the check
// line of the profile's records.
std::string FormatPartial(const PartialRecord& record);
// The record in `text`; nothing, with `why` set, when the text is not one
// that FormatPartial wrote (or was changed since).
std::optional<PartialRecord> ParsePartial(const std::string& text, std::string& why);

// A partial transfer taken over from a run that ended before it did.
struct AdoptedPartial {
  PartialRecord record;
  uint64_t bytes = 0;  // in DataPath(), fewer than record.length
  // Open on the bytes (appending), for as long as the transfer goes on.
  std::unique_ptr<OwnFile> file;
};

// Why a partial transfer that `record` describes and of which `bytes` came
// (nothing: no file) cannot be gone on from for `url`; nothing when it can:
// the same address, some bytes and not all.
std::optional<std::string> UnusableLeftover(const PartialRecord& record,
                                            std::optional<uint64_t> bytes,
                                            const std::string& url);

// The partial transfers of one profile, beside the run folder `run_folder`.
// Two runs of one profile never write the same file: each writes under its
// own run's name, and takes over another's only once that run has ended
// (its folder no longer held) and by renaming it, which one run at most
// can do.
class PartialDownloads {
 public:
  // `reuse` false: nothing a run left is taken over (a run with more
  // rights than the profile's owner, without a key to check the bytes
  // with); what runs that ended left is removed all the same.
  PartialDownloads(Files& files, Log& log, std::string run_folder, bool reuse = true);

  // Where this run's transfer writes its body.
  const std::string& DataPath() const { return data_; }

  // Window's thread. Takes over the transfer of `url` that a run which has
  // ended left: its bytes are moved to DataPath() and recorded for this run.
  // Every other partial transfer such runs left is removed, and so is one
  // whose record does not hold, is for another address, or has no byte or
  // all of them. Logs what it took or dropped.
  std::optional<AdoptedPartial> Adopt(const std::string& url);
  // Window's thread. Removes every partial transfer that runs which have
  // ended left, taking none over: for a run whose package came another way
  // than a transfer of its own, or once its transfer is over (what stands
  // under this run's own name then was left by a killed run of the same
  // second, whose folder's name this run took).
  void RemoveLeftovers();

  // Any thread. Records `record` as what DataPath() begins; false when it
  // could not be written. Never throws.
  bool Record(const PartialRecord& record);
  // Any thread. Removes this run's record (not its bytes). Never throws.
  void Forget();

 private:
  // What a run left beside the run folders: its bytes and their record.
  struct Leftover {
    std::string data;
    std::string record;
    bool own = false;  // left under this run's name
  };
  // The names of the runs that left something beside the run folders; none
  // (logged) when they cannot be listed.
  std::optional<std::set<std::string>> RunsThatLeft();
  // What `left` holds moved to DataPath() and recorded for this run, when
  // it can be gone on from for `url`; logs what it took or why not.
  std::optional<AdoptedPartial> TakeOver(const Leftover& left, const std::string& url);
  // What the runs that have ended left: the first that can be gone on from
  // for `*url` taken over (none without `url`), every other removed.
  std::optional<AdoptedPartial> Sweep(const std::string* url);

  Files& files_;
  Log& log_;
  std::string run_folder_;
  std::string base_;    // the folder of the run folders
  std::string run_;     // the name of this run's folder
  std::string data_;
  std::string record_;
  bool reuse_ = true;
};

}  // namespace qd
