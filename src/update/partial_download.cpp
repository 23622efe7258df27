/*
 * Keeps a partially downloaded package across runs. A six-line record holds the address, the
 * validator for the rest and the full length, and it lives beside the run folder next to the data
 * file. FormatPartial and ParsePartial turn a record into sealed text and back.
 * PartialDownloads::Sweep lists leftovers from every run folder name. It skips runs whose lock is
 * still held and can take over one leftover through TakeOver, moving its data to this run's name
 * and rewriting the record. It then deletes everything else it found. Record writes under a
 * temporary name in the run folder and renames it, so the record is always either old or whole;
 * Forget drops it.
 */
#include "update/partial_download.h"

#include <set>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "update/clean_up.h"
#include "update/profile_records.h"
#include "update/record_text.h"
#include "update/run_folder.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

constexpr char kHeader[] = "qdLuLir scarico parziale 1";
constexpr char kUrlKey[] = "url=";
constexpr char kIfRangeKey[] = "if-range=";
constexpr char kEtagKey[] = "etag=";
constexpr char kLastModifiedKey[] = "last-modified=";
constexpr char kLengthKey[] = "lunghezza=";
// A record is a few hundred bytes; a larger file is not one.
constexpr size_t kMaxRecordBytes = 8 * 1024;
// The name the record has in the run folder while it is written.
constexpr char kRecordBeingWritten[] = "qdLuLir-parziale.txt";

constexpr char kLogParzialeRipreso[] = "Scarico parziale ripreso da un'esecuzione precedente: ";
constexpr char kLogParzialeScartato[] = "Scarico parziale scartato: ";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string FormatPartial(const PartialRecord& record) {
  std::string text;
  auto line = [&text](const char* key, const std::string& value) {
    text += key;
    text += value;
    text += kRecordLineEnd;
  };
  line(kHeader, "");
  line(kUrlKey, record.url);
  line(kIfRangeKey, record.if_range);
  line(kEtagKey, record.validators.etag);
  line(kLastModifiedKey, record.validators.last_modified);
  line(kLengthKey, std::to_string(record.length));
  return Sealed(text);
}

std::optional<PartialRecord> ParsePartial(const std::string& text, std::string& why) {
  if (text.size() > kMaxRecordBytes) {
    why = "file troppo grande";
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> lines = Unsealed(text, why);
  if (!lines) return std::nullopt;
  // Exactly six lines in the order FormatPartial writes them; any missing or extra line refuses
  // the record.
  if (lines->size() != 6 || (*lines)[0] != kHeader) {
    why = "intestazione non riconosciuta";
    return std::nullopt;
  }
  PartialRecord record;
  std::string length;
  if (!StartsWith((*lines)[1], kUrlKey, record.url) ||
      !StartsWith((*lines)[2], kIfRangeKey, record.if_range) ||
      !StartsWith((*lines)[3], kEtagKey, record.validators.etag) ||
      !StartsWith((*lines)[4], kLastModifiedKey, record.validators.last_modified) ||
      !StartsWith((*lines)[5], kLengthKey, length)) {
    why = "intestazione non riconosciuta";
    return std::nullopt;
  }
  // A length of zero is refused. UnusableLeftover needs a positive length for "fewer bytes than
  // the whole" to mean anything.
  if (!ParseDecimal(length, record.length) || record.length == 0) {
    why = "lunghezza non valida";
    return std::nullopt;
  }
  // The rest is asked for with one of the answer's own validators.
  const HttpValidators& validators = record.validators;
  if (record.if_range.empty() || !UsableValidators(validators) ||
      (record.if_range != validators.etag && record.if_range != validators.last_modified)) {
    why = "nessun validatore utilizzabile";
    return std::nullopt;
  }
  return record;
}

// For run_folder "C:\base\R1", run_ is "R1". The data and record paths are the names built from
// "R1" plus their suffixes beside the run folder. base_ is the folder beside it, with no trailing
// separator.
PartialDownloads::PartialDownloads(Files& files, Log& log, std::string run_folder, bool reuse)
    : files_(files), log_(log), run_folder_(std::move(run_folder)), reuse_(reuse) {
  const size_t separator = run_folder_.find_last_of('\\');
  run_ = separator == std::string::npos ? run_folder_ : run_folder_.substr(separator + 1);
  data_ = BesideRunFolder(run_folder_, run_ + kSuffissoDatiParziali);
  record_ = BesideRunFolder(run_folder_, run_ + kSuffissoRecordParziale);
  base_ = BesideRunFolder(run_folder_, "");
  if (!base_.empty() && (base_.back() == '\\' || base_.back() == '/')) base_.pop_back();
}

std::optional<std::string> UnusableLeftover(const PartialRecord& record,
                                            std::optional<uint64_t> bytes,
                                            const std::string& url) {
  if (record.url != url) return "riguarda un altro indirizzo (" + record.url + ")";
  if (!bytes || *bytes == 0) return "nessun byte scaricato";
  // With length 1000, a data file of 400 bytes is resumed, while one of 1000 or more is not a
  // partial download and is refused.
  if (*bytes >= record.length) return "la dimensione non è quella di un file incompleto";
  return std::nullopt;
}

std::optional<AdoptedPartial> PartialDownloads::Adopt(const std::string& url) {
  return Sweep(&url);
}

void PartialDownloads::RemoveLeftovers() { Sweep(nullptr); }

// A null url only clears leftovers. With a url, at most one leftover is adopted, and only when
// reuse_ is set; every other leftover found is deleted.
std::optional<AdoptedPartial> PartialDownloads::Sweep(const std::string* url) {
  std::optional<std::set<std::string>> runs = RunsThatLeft();
  if (!runs) return std::nullopt;
  std::optional<AdoptedPartial> adopted;
  for (const std::string& run : *runs) {
    // A run still at work keeps what it writes. This run's name was free
    // when it made its folder: what stands under it was left by a run of the
    // same second that has ended.
    const bool own = run == run_;
    if (!own && files_.LockHeld(JoinPath(JoinPath(base_, run), kFileBloccoEsecuzione))) continue;
    const Leftover left{JoinPath(base_, run + kSuffissoDatiParziali),
                        JoinPath(base_, run + kSuffissoRecordParziale), own};
    if (!adopted && reuse_ && url) {
      adopted = TakeOver(left, *url);
      // An adopted leftover from another run still gets this cleanup. Its data was renamed away,
      // so only its old record is deleted, and Record writes this run's own.
      if (adopted && own) continue;  // already where and as this run keeps it
    }
    for (const std::string& path : {left.data, left.record})
      if (PathExists(files_, path)) DeleteBestEffort(files_, log_, path);
  }
  return adopted;
}

std::optional<std::set<std::string>> PartialDownloads::RunsThatLeft() {
  std::set<std::string> runs;
  try {
    std::unique_ptr<DirListing> listing = files_.List(JoinPath(base_, "*.*"), 0);
    DirEntry entry;
    while (listing->Next(entry)) {
      // EndsWith needs the name to be longer than the suffix, so a bare suffix never yields an
      // empty run name.
      for (const std::string suffix : {kSuffissoDatiParziali, kSuffissoRecordParziale}) {
        if (!EndsWith(entry.name, suffix)) continue;
        const std::string run = entry.name.substr(0, entry.name.size() - suffix.size());
        if (IsRunFolderName(run)) runs.insert(run);
      }
    }
  } catch (const RunError& error) {
    log_.ScriviLog(kLogParzialeScartato + error.Describe());
    return std::nullopt;
  }
  return runs;
}

std::optional<AdoptedPartial> PartialDownloads::TakeOver(const Leftover& left,
                                                         const std::string& url) {
  std::string why;
  std::optional<PartialRecord> record;
  std::optional<uint64_t> bytes;
  std::unique_ptr<OwnFile> data;
  try {
    // Each opened where it lies, never through a link nor waiting on a
    // pipe; what is not a plain file of the run's own is set aside.
    std::unique_ptr<OwnFile> record_file =
        OpenOwnSettingAside(files_, log_, left.record, OwnOpen::kRead);
    if (!record_file)
      why = "manca il record";
    else
      record = ParsePartial(record_file->Read(0, kMaxRecordBytes + 1), why);
    if (PathExists(files_, left.data))
      data = OpenOwnSettingAside(files_, log_, left.data, OwnOpen::kAppend);
    if (data) bytes = data->Size();
  } catch (const RunError& error) {
    why = error.Describe();
    record.reset();
  }
  // A record with no open data file reaches here with no byte count. UnusableLeftover then refuses
  // it, so data is non-null past this point.
  if (record) why = UnusableLeftover(*record, bytes, url).value_or("");
  if (!why.empty()) {
    log_.ScriviLog(kLogParzialeScartato + why + " - " + left.data);
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  // Whoever renames it first takes it; another run may have.
  try {
    // A failed rename means another run may already have moved the data; this run then starts
    // fresh.
    if (!left.own) files_.Rename(left.data, data_);
  } catch (const RunError&) {
    return std::nullopt;
  }
  // The handle opened before the rename must now be the file at this run's data path. Otherwise
  // the bytes counted belong to a different file.
  if (!data->IsAt(data_)) return std::nullopt;  // another run's, or swapped meanwhile
  if (!left.own) Record(*record);
  log_.ScriviLog(kLogParzialeRipreso + std::to_string(*bytes) + " byte di " +
                 std::to_string(record->length) + " - " + left.data);
  return AdoptedPartial{*record, *bytes, std::move(data)};
}

bool PartialDownloads::Record(const PartialRecord& record) {
  // The record is written under a temporary name and renamed onto record_ once flushed, so a
  // reader never sees a half-written record.
  const std::string writing = JoinPath(run_folder_, kRecordBeingWritten);
  try {
    {
      // Never through a link; no log here, as this runs on any thread.
      std::unique_ptr<OwnFile> file = files_.OpenOwn(writing, OwnOpen::kReplace);
      file->Append(FormatPartial(record));
      file->Flush();
    }
    files_.Rename(writing, record_);
    return true;
  } catch (const RunError&) {
    // On failure the temporary file is removed as far as possible, and false leaves any earlier
    // record_ untouched.
    try {
      if (PathExists(files_, writing)) files_.Delete(writing);
    } catch (const RunError&) {
    }
    return false;
  }
}

// Dropping the record alone makes leftover data unusable, since TakeOver refuses data without a
// record.
void PartialDownloads::Forget() {
  try {
    if (PathExists(files_, record_)) files_.Delete(record_);
  } catch (const RunError&) {
  }
}

}  // namespace qd
