/*
 * Runs one unzip request: it lists, tests or extracts the entries of an archive according to the
 * options, name lists and callbacks it is given. ExecuteRequest checks the records and builds a
 * Request; Run takes the name lists, reads the central directory, then either reports each
 * selected entry through the Entry callback (List) or checks, places and decrypts each one and
 * hands it as a Job to a WorkerPool (Process). FinishOldest waits for jobs strictly in submission
 * order, so results and messages follow the directory order. result_ keeps the largest code any
 * step reported, and targets_in_flight_ keeps two jobs bound for the same file apart.
 */
#include "ziplib/unzip_request.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ziplib/decode_workers.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_names.h"
#include "ziplib/zip_system.h"

namespace qd::ziplib {
namespace {

// -1 means no count was set; any value from SetWorkerThreadsForTesting that is 0 or more wins over
// the environment and the processor count.
std::atomic<int> g_worker_threads{-1};

// How many decoding threads a request uses: 0 decodes on the calling thread.
// QDLULIR_UNZIP_THREADS overrides the count, for measurements.
int WorkerThreads() {
  int configured = g_worker_threads.load();
  if (configured >= 0) return configured;
  if (const char* text = std::getenv("QDLULIR_UNZIP_THREADS"); text != nullptr && *text != '\0') {
    // atoi gives 0 for text that is not a number, which decodes on the calling thread; "32"
    // becomes 16 and "-3" becomes 0.
    return std::clamp(std::atoi(text), 0, 16);
  }
  // hardware_concurrency may return 0 when unknown; 0 or 1 cores decode on the calling thread, 2
  // cores give 2 workers, 8 give 4.
  unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return static_cast<int>(std::min(cores, 4u));
}

// Lowers ASCII letters only, so "Dir/A.TXT" and "dir/a.txt" give the same target key; bytes above
// 0x7F are left as they are.
std::string FoldKey(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// A comment that is not valid UTF-8 is read as code page 437.
std::string CommentText(const std::string& raw) {
  return IsValidUtf8(raw) ? raw : Cp437ToUtf8(raw);
}

// kCancel stops the whole request, not only the current entry.
enum class Overwrite { kWrite, kKeep, kCancel };

// Holds the options and callbacks by reference, so the records must outlive the Request;
// ExecuteRequest keeps them for the whole Run.
class Request {
 public:
  Request(const UnzipOptions& options, const UnzipCallbacks& callbacks,
          const UnzipWrittenFiles* written)
      : options_(options), callbacks_(callbacks), handed_over_(written) {}

  // The workers stop first: jobs refer to this request's archive and folders.
  ~Request() { pool_.reset(); }

  int32_t Run(int32_t include_count, const UnzipNameList* include, int32_t exclude_count,
              const UnzipNameList* exclude);

 private:
  // A message goes out only when MessageLevel is at least its level; the length passed to the
  // callback counts the terminating NUL.
  void Say(int level, const std::string& utf8) {
    if (callbacks_.Text == nullptr || options_.MessageLevel < level) return;
    std::string text = Utf8ToSystemMessage(utf8);
    if (text.size() > kUnzipMaxTextLength) text.resize(kUnzipMaxTextLength);
    callbacks_.Text(text.c_str(), static_cast<uint32_t>(text.size() + 1));
  }
  // result_ only rises, so the code returned is the largest one any step reported.
  void Problem(int32_t code, const std::string& utf8) {
    result_ = std::max(result_, code);
    Say(0, utf8);
  }
  // Only an answer of exactly 1 from the Service callback cancels; with no Service callback
  // nothing does.
  bool Cancelled(const std::string& path) {
    if (callbacks_.Service == nullptr) return false;
    std::string text = Utf8ToSystem(path);
    if (text.size() > kUnzipMaxTextLength) text.resize(kUnzipMaxTextLength);
    return callbacks_.Service(text.c_str(), static_cast<uint32_t>(text.size() + 1)) == 1;
  }

  // The include and exclude patterns, in UTF-8; false when a list is invalid.
  bool TakeNameLists(int32_t include_count, const UnzipNameList* include, int32_t exclude_count,
                     const UnzipNameList* exclude);
  // Opens the archive and reads its directory; false when that failed.
  bool ReadDirectory();
  // Also marks every include pattern the entry matches, even when an exclude pattern then drops
  // it; an empty include list selects every entry.
  bool Selected(const ArchiveEntry& entry);
  // Local-time conversion is slow (it looks at the time zone each time) and
  // archives hold few distinct times.
  int64_t EntryTime(const ArchiveEntry& entry) {
    // Date in the high 16 bits, time in the low 16, so each distinct DOS timestamp has its own
    // key.
    uint32_t key = (static_cast<uint32_t>(entry.dos_date) << 16) | entry.dos_time;
    auto found = times_.find(key);
    if (found != times_.end()) return found->second;
    int64_t value = DosTimeToUnix(entry.dos_date, entry.dos_time);
    // Past 4096 distinct times the cache stops growing and further values are computed each time.
    if (times_.size() < 4096) times_[key] = value;
    return value;
  }
  void List();
  void Process();
  void ProcessEntry(const ArchiveEntry& entry);
  // Counts the entry as skipped and reports why.
  void Skip(const ArchiveEntry& entry, int32_t code, const std::string& why);
  // The result code and reason for which the entry cannot be processed at
  // all, or nothing.
  std::optional<std::pair<int32_t, std::string>> Unprocessable(const ArchiveEntry& entry,
                                                               bool test_only);
  // Where an extracted entry goes: its folder made, the file there looked at
  // and the overwrite decided. False when the entry ends here (a folder
  // entry, skipped, or the request cancelled).
  bool PlaceOutput(const ArchiveEntry& entry, Job* job);
  std::shared_ptr<OutputFolder> Folder(const std::vector<std::string>& parts,
                                       const std::string& display);
  Overwrite DecideOverwrite(const ArchiveEntry& entry, const NodeInfo& existing,
                            const std::string& name);
  bool ObtainPassword(const ArchiveEntry& entry, ZipCrypto* crypto);
  void Submit(std::unique_ptr<Job> job);
  void FinishOldest();
  void FinishAll() {
    while (!jobs_.empty()) FinishOldest();
  }

  const UnzipOptions& options_;
  const UnzipCallbacks& callbacks_;
  // Where the files written are handed over too (null: nowhere).
  const UnzipWrittenFiles* handed_over_;
  int32_t result_ = kUnzipOk;
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
  std::vector<bool> include_matched_;
  std::unique_ptr<ArchiveInput> input_;
  Archive archive_;
  std::unique_ptr<OutputRoot> root_;
  std::map<std::string, std::shared_ptr<OutputFolder>> folders_;
  std::deque<std::unique_ptr<Job>> jobs_;
  // Folded keys of jobs queued or running; FinishOldest erases one instance per job.
  std::multiset<std::string> targets_in_flight_;
  std::unique_ptr<WorkerPool> pool_;
  bool cancelled_ = false;
  bool refused_ = false;  // the request stopped before its first entry
  bool overwrite_all_ = false;
  bool overwrite_none_ = false;
  // Set once the Password callback refuses; later encrypted entries are skipped without prompting.
  bool password_refused_ = false;
  // Tried first on each encrypted entry, so one password typed serves a whole archive.
  std::optional<std::string> last_password_;
  std::map<uint32_t, int64_t> times_;
  // Counts tested entries as well as extracted ones.
  int written_ = 0;
  int skipped_ = 0;
};

bool Request::Selected(const ArchiveEntry& entry) {
  const bool case_sensitive = options_.CaseSensitiveFileNames != 0;
  bool selected = include_.empty();
  // No early exit: every matching include pattern must be marked, so "*.txt" and "a*" are both
  // marked by "a.txt".
  for (size_t i = 0; i < include_.size(); ++i) {
    if (EntryNameMatch(include_[i], entry.name, case_sensitive)) {
      include_matched_[i] = true;
      selected = true;
    }
  }
  if (!selected) return false;
  for (const std::string& pattern : exclude_) {
    if (EntryNameMatch(pattern, entry.name, case_sensitive)) return false;
  }
  return true;
}

int32_t Request::Run(int32_t include_count, const UnzipNameList* include, int32_t exclude_count,
                     const UnzipNameList* exclude) {
  // Checked before anything else; no name list is read without an archive.
  if (options_.ArchivePath == nullptr || options_.ArchivePath[0] == '\0') {
    Problem(kUnzipBadRequest, "no archive given");
    return result_;
  }
  // Short-circuit: the archive is opened only when both name lists were valid.
  if (!TakeNameLists(include_count, include, exclude_count, exclude) || !ReadDirectory()) {
    return result_;
  }
  // A listing shows the comment at the lowest level, so any MessageLevel shows it; extraction and
  // testing need level 1.
  if (options_.ListOnly != 0) {
    if (!archive_.comment.empty())
      Say(std::numeric_limits<int>::min(), CommentText(archive_.comment));
    List();
  } else {
    if (!archive_.comment.empty()) Say(1, CommentText(archive_.comment));
    Process();
  }
  // Unmatched patterns are reported only when every entry was looked at, that is neither after a
  // cancel nor after a refusal.
  for (size_t i = 0; i < include_.size() && !cancelled_ && !refused_; ++i) {
    if (!include_matched_[i]) Problem(kUnzipNoMatch, "no entry matches " + include_[i]);
  }
  if (cancelled_) Problem(kUnzipCancelled, "stopped on request");
  return result_;
}

bool Request::TakeNameLists(int32_t include_count, const UnzipNameList* include,
                            int32_t exclude_count, const UnzipNameList* exclude) {
  struct ListArgument {
    int32_t count;
    const UnzipNameList* list;
    std::vector<std::string>* names;
  };
  for (const ListArgument& argument : {ListArgument{include_count, include, &include_},
                                       ListArgument{exclude_count, exclude, &exclude_}}) {
    // A list holds at most 1023 names, since one slot must stay for the terminating empty string;
    // a count of 1024 is rejected, as is a null list with a nonzero count.
    if (argument.count < 0 || argument.count >= kUnzipNameListSlots ||
        (argument.count > 0 && argument.list == nullptr)) {
      Problem(kUnzipBadRequest, "invalid name list");
      return false;
    }
    for (int32_t i = 0; i < argument.count; ++i) {
      const char* name = argument.list->Names[i];
      if (name == nullptr) {
        Problem(kUnzipBadRequest, "invalid name list");
        return false;
      }
      std::string utf8 = SystemToUtf8(name);
      // A name that converts to an empty string is dropped rather than kept as a pattern.
      if (!utf8.empty()) argument.names->push_back(utf8);
    }
  }
  include_matched_.assign(include_.size(), false);
  return true;
}

bool Request::ReadDirectory() {
  const std::string archive_path = options_.ArchivePath;
  std::string error;
  // input_ stays open after the directory is read: the workers and ObtainPassword read entry data
  // from it.
  input_ = OpenArchiveFile(archive_path, &error);
  if (input_ == nullptr) {
    Problem(kUnzipArchiveNotFound, error);
    return false;
  }
  ArchiveResult read = ReadArchive(*input_, &archive_);
  const std::string archive_name = SystemToUtf8(archive_path);
  switch (read.status) {
    case ArchiveStatus::kOk:
      return true;
    case ArchiveStatus::kUnreadable:
      Problem(kUnzipArchiveNotFound, archive_name + ": " + read.message);
      return false;
    case ArchiveStatus::kNotZip:
      Problem(kUnzipBadArchive, archive_name + ": " + read.message);
      return false;
    case ArchiveStatus::kOverlap:
      Problem(kUnzipOverlappingEntries, archive_name + ": " + read.message);
      return false;
  }
  // Reached only for a status outside the cases above.
  return false;
}

void Request::List() {
  for (const ArchiveEntry& entry : archive_.entries) {
    if (!Selected(entry)) continue;
    std::string path = entry.name;
    // Folder entries are listed with a trailing "/" even when their stored name lacks it.
    if (entry.Folder() && (path.empty() || path.back() != '/')) path += '/';
    // The Service callback is asked for each selected entry even when there is no Entry callback.
    if (Cancelled(path)) {
      cancelled_ = true;
      return;
    }
    if (callbacks_.Entry == nullptr) continue;
    // Sizes of 4 GiB and above are reported as 0xFFFFFFFF.
    auto saturate = [](uint64_t value) {
      return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
    };
    // Compressed size as a rounded percentage of the size: 3 of 8 bytes gives 37.5, rounded to 38;
    // an empty entry gives 0, and the cap keeps the value within 16 bits.
    int32_t ratio = 0;
    if (entry.size > 0) {
      // 128-bit-free rounding: both sizes are below 2^64, the ratio is capped.
      long double exact = static_cast<long double>(entry.compressed_size) * 100.0L /
                          static_cast<long double>(entry.size);
      ratio = exact >= 32767.0L ? 32767 : static_cast<int32_t>(exact + 0.5L);
    }
    int32_t flags = 0;
    if (entry.MarkedText()) flags |= kUnzipEntryText;
    if (entry.Folder()) flags |= kUnzipEntryFolder;
    if (entry.Link()) flags |= kUnzipEntryLink;
    if (entry.Encrypted()) flags |= kUnzipEntryEncrypted;
    const std::string system_path = Utf8ToSystem(path);
    // DOS date bits: day 0-4, month 5-8, years since 1980 in 9-15; time bits: minute 5-10, hour
    // 11-15, so time 0x6000 is hour 12, minute 0. Seconds are not passed.
    callbacks_.Entry(saturate(entry.compressed_size), saturate(entry.size), ratio,
                     (entry.dos_date >> 5) & 0x0F, entry.dos_date & 0x1F,
                     ((entry.dos_date >> 9) & 0x7F) + 1980, (entry.dos_time >> 11) & 0x1F,
                     (entry.dos_time >> 5) & 0x3F, entry.Encrypted() ? 'E' : ' ',
                     system_path.c_str(), MethodName(entry), entry.crc, flags);
  }
}

void Request::Process() {
  const bool test_only = options_.TestZip != 0;
  // Testing needs no destination and no free-space check.
  if (!test_only) {
    if (options_.DestinationFolder == nullptr || options_.DestinationFolder[0] == '\0') {
      Problem(kUnzipBadRequest, "no destination folder given");
      refused_ = true;
      return;
    }
    std::string error;
    root_ = OpenOutputRoot(options_.DestinationFolder, &error);
    if (root_ == nullptr) {
      Problem(kUnzipWriteFailed, error);
      refused_ = true;
      return;
    }
    uint64_t total = 0;
    for (const ArchiveEntry& entry : archive_.entries) {
      // Folder entries add nothing; each file counts at most what its data can decode to, so a
      // size the data cannot hold does not inflate the total.
      if (!entry.Folder() && Selected(entry)) total += std::min(entry.size, MaxDecodedSize(entry));
    }
    // The counting pass marked patterns for files only; clearing them lets the processing loop
    // below, which also sees folder entries, decide what matched.
    std::fill(include_matched_.begin(), include_matched_.end(), false);
    // The disk is never filled to its last byte: the system and other
    // programs keep a margin.
    uint64_t free_space = root_->FreeSpace();
    // total is compared first so that free_space - total cannot wrap below zero.
    if (total > free_space || free_space - total < kUnzipFreeSpaceMargin) {
      Problem(kUnzipNoSpace, "the entries need " + std::to_string(total) + " bytes and " +
                                 std::to_string(kUnzipFreeSpaceMargin) +
                                 " more must stay free, only " + std::to_string(free_space) +
                                 " are free");
      refused_ = true;
      return;
    }
  }
  // With 0 threads the pool decodes each job on the calling thread.
  pool_ = std::make_unique<WorkerPool>(*input_, WorkerThreads());
  for (const ArchiveEntry& entry : archive_.entries) {
    if (!Selected(entry)) continue;
    ProcessEntry(entry);
    // Jobs already submitted still finish and are reported by FinishAll after a cancel.
    if (cancelled_) break;
  }
  FinishAll();
  // The summary needs MessageLevel 2.
  Say(2, std::to_string(written_) + (test_only ? " entries tested, " : " entries extracted, ") +
             std::to_string(skipped_) + " skipped");
}

void Request::ProcessEntry(const ArchiveEntry& entry) {
  const bool test_only = options_.TestZip != 0;
  // The order matters: cancel check, then support checks, then placement (which may wait for
  // earlier jobs), then the password, then submission.
  if (Cancelled(entry.name)) {
    cancelled_ = true;
    return;
  }
  if (auto reason = Unprocessable(entry, test_only)) {
    Skip(entry, reason->first, reason->second);
    return;
  }

  auto job = std::make_unique<Job>();
  job->entry = &entry;
  job->display = entry.name;
  if (!test_only) {
    if (!PlaceOutput(entry, job.get())) return;
  } else if (entry.Folder() && entry.size == 0) {
    return;
  }
  if (entry.Encrypted()) {
    // The empty password is only a starting value; CheckPassword sets the one that matched.
    ZipCrypto crypto("");
    if (!ObtainPassword(entry, &crypto)) {
      // ObtainPassword already reported why, so only the count is raised.
      ++skipped_;
      return;
    }
    job->crypto = crypto;
  }
  Submit(std::move(job));
}

void Request::Skip(const ArchiveEntry& entry, int32_t code, const std::string& why) {
  ++skipped_;
  Problem(code, "skipped " + entry.name + ": " + why);
}

std::optional<std::pair<int32_t, std::string>> Request::Unprocessable(const ArchiveEntry& entry,
                                                                      bool test_only) {
  // Links are refused only when extracting; testing decodes their data like any entry.
  if (entry.Link() && !test_only)
    return std::make_pair(kUnzipUnsafeEntry, std::string("symbolic links are not extracted"));
  if ((entry.flags & kFlagStrongEncryption) != 0 || entry.method == kMethodAes) {
    return std::make_pair(kUnzipUnsupported,
                          std::string("AES and strong encryption are not supported"));
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return std::make_pair(kUnzipUnsupported, std::string("compression method ") +
                                                 MethodName(entry) + " (" +
                                                 std::to_string(entry.method) +
                                                 ") is not supported");
  }
  // local_problem holds what was found wrong in the entry's local header; a non-empty text makes
  // the entry corrupt.
  if (!entry.local_problem.empty()) return std::make_pair(kUnzipEntryCorrupt, entry.local_problem);
  // A declared size larger than the data can decode to is refused before any space is used for it.
  if (entry.size > MaxDecodedSize(entry)) {
    return std::make_pair(kUnzipEntryCorrupt, "declares " + std::to_string(entry.size) +
                                                  " bytes, more than its data can hold");
  }
  return std::nullopt;
}

bool Request::PlaceOutput(const ArchiveEntry& entry, Job* job) {
  const std::string& display = entry.name;
  const bool folder_entry = entry.Folder();
  OutputPath path;
  // A non-empty returned string names why the entry's name cannot be used as an output path.
  std::string problem = MakeOutputPath(entry.name, folder_entry, options_.UseFolderNames != 0,
                                       options_.SpaceToUnderScore != 0, &path);
  if (!problem.empty()) {
    Skip(entry, kUnzipUnsafeEntry, "unsafe name (" + problem + ")");
    return false;
  }
  if (folder_entry) {
    // A folder entry that names no folder below the destination ends without a message.
    if (path.folders.empty()) return false;
    // Folder reports its own failure, so the message is said only on success.
    if (Folder(path.folders, display) != nullptr) Say(1, "   creating: " + path.Joined() + "/");
    return false;
  }
  // An earlier entry still being written to the same file goes first.
  job->target_key = FoldKey(path.Joined());
  // FinishAll waits for every job, so the earlier write has given the file its name before Stat
  // looks at it.
  if (targets_in_flight_.count(job->target_key) != 0) FinishAll();
  job->folder = Folder(path.folders, display);
  // Folder already reported the failure; only the count is raised here.
  if (job->folder == nullptr) {
    ++skipped_;
    return false;
  }
  NodeInfo existing = job->folder->Stat(path.file);
  switch (existing.kind) {
    case NodeKind::kMissing:
      break;
    case NodeKind::kFile:
      switch (DecideOverwrite(entry, existing, path.Joined())) {
        case Overwrite::kWrite:
          break;
        case Overwrite::kKeep:
          ++skipped_;
          return false;
        case Overwrite::kCancel:
          ++skipped_;
          cancelled_ = true;
          return false;
      }
      break;
    case NodeKind::kLink:
      // An existing link is never written through.
      Skip(entry, kUnzipUnsafeEntry, path.Joined() + " is a link in the destination");
      return false;
    case NodeKind::kFolder:
    case NodeKind::kOther:
      Skip(entry, kUnzipUnsafeEntry, path.Joined() + " is not a file in the destination");
      return false;
  }
  job->final_name = path.file;
  // Only the permission bits are kept: a Unix mode of 0104755 becomes 0755.
  job->mode = entry.UnixMode() & 0777;
  job->mtime = EntryTime(entry);
  job->convert = options_.ConvertCRToCRLF != 0;
  // Without handed_over_ the job's written fields stay unset and nothing is handed over.
  if (handed_over_ != nullptr) {
    job->written = handed_over_;
    job->written_path = Utf8ToSystem(path.Joined());
  }
  return true;
}

std::shared_ptr<OutputFolder> Request::Folder(const std::vector<std::string>& parts,
                                              const std::string& display) {
  // Parts {"a","b"} give the key "a/b/"; no parts give the empty key, the destination itself.
  std::string key;
  for (const std::string& part : parts) key += part + "/";
  auto found = folders_.find(key);
  if (found != folders_.end()) return found->second;
  bool unsafe = false;
  std::string error;
  // unsafe is set by OpenFolder when the failure came from the path itself, which chooses the
  // result code below.
  std::shared_ptr<OutputFolder> folder = root_->OpenFolder(parts, true, &unsafe, &error);
  if (folder == nullptr) {
    Problem(unsafe ? kUnzipUnsafeEntry : kUnzipWriteFailed, "skipped " + display + ": " + error);
    return nullptr;
  }
  // The whole cache is dropped at 64 folders; jobs still holding a folder keep it alive through
  // their shared_ptr.
  if (folders_.size() >= 64) folders_.clear();  // each holds an open handle
  folders_[key] = folder;
  return folder;
}

Overwrite Request::DecideOverwrite(const ArchiveEntry& entry, const NodeInfo& existing,
                                   const std::string& name) {
  const bool only_newer = options_.ExtractOnlyNewer != 0;
  if (only_newer) {
    // DOS times have a resolution of two seconds.
    int64_t entry_time = EntryTime(entry);
    // DOS times are even, so an odd file time is rounded up: against a file time of 101 an entry
    // time of 102 is not newer and the file is kept.
    if (entry_time <= existing.mtime + (existing.mtime & 1)) {
      Say(1, "  skipping: " + name + " (not newer)");
      return Overwrite::kKeep;
    }
  }
  if (options_.OverwriteExisting != 0 || overwrite_all_) return Overwrite::kWrite;
  if (overwrite_none_) return Overwrite::kKeep;
  if (options_.PromptToOverwrite != 0 && callbacks_.Overwrite != nullptr) {
    // Waiting first means every message for earlier entries is out before the question is asked.
    FinishAll();  // the answer may depend on what was written before
    const std::string system_name = Utf8ToSystem(name);
    switch (callbacks_.Overwrite(system_name.c_str())) {
      case kOverwriteYes:
        return Overwrite::kWrite;
      case kOverwriteNo:
        return Overwrite::kKeep;
      case kOverwriteAll:
        overwrite_all_ = true;
        return Overwrite::kWrite;
      case kOverwriteNone:
        overwrite_none_ = true;
        return Overwrite::kKeep;
      case kOverwriteCancel:
        return Overwrite::kCancel;
      // Any other answer falls through to the defaults below.
      default:
        break;
    }
  }
  // With ExtractOnlyNewer the entry passed the time test, so it replaces the file even without
  // overwrite permission.
  if (only_newer) return Overwrite::kWrite;
  Say(0, "  skipping: " + name + " (exists, not replaced)");
  return Overwrite::kKeep;
}

bool Request::ObtainPassword(const ArchiveEntry& entry, ZipCrypto* crypto) {
  uint8_t header[kEncryptionHeaderSize];
  // The encryption header opens the entry's data, so the compressed size must be large enough to
  // contain it.
  if (entry.compressed_size < kEncryptionHeaderSize ||
      !input_->ReadAt(entry.data_offset, header, sizeof header)) {
    Problem(kUnzipEntryCorrupt, "skipped " + entry.name + ": encryption header missing");
    return false;
  }
  if (last_password_ && CheckPassword(entry, header, *last_password_, crypto)) return true;
  if (password_refused_ || callbacks_.Password == nullptr) {
    Problem(kUnzipBadPassword, "skipped " + entry.name + ": no password");
    return false;
  }
  const std::string prompt = Utf8ToSystem("Password for " + entry.name + ": ");
  const std::string system_name = Utf8ToSystem(entry.name);
  // Each attempt prompts again; after kUnzipPasswordTries wrong answers the entry is skipped.
  for (int attempt = 0; attempt < kUnzipPasswordTries; ++attempt) {
    // Zeroed each attempt; strnlen below stops at the buffer's end when the callback leaves no
    // NUL.
    char buffer[kUnzipPasswordBufferSize] = {};
    int32_t answer =
        callbacks_.Password(buffer, kUnzipPasswordBufferSize, prompt.c_str(), system_name.c_str());
    // Any nonzero answer is a refusal and also stops prompting for later entries.
    if (answer != 0) {
      password_refused_ = true;
      Problem(kUnzipBadPassword, "skipped " + entry.name + ": password refused");
      return false;
    }
    std::string password(buffer, strnlen(buffer, sizeof buffer));
    if (CheckPassword(entry, header, password, crypto)) {
      last_password_ = password;
      return true;
    }
    Say(0, "incorrect password for " + entry.name);
  }
  Problem(kUnzipBadPassword, "skipped " + entry.name + ": incorrect password");
  return false;
}

void Request::Submit(std::unique_ptr<Job> job) {
  // At most 64 jobs are queued; beyond that the oldest is waited for, keeping reports in directory
  // order.
  constexpr size_t kMaxJobsInFlight = 64;
  while (jobs_.size() >= kMaxJobsInFlight) FinishOldest();
  // Finished jobs are closed as soon as possible, so messages keep pace.
  while (!jobs_.empty() && pool_->Finished(jobs_.front().get())) FinishOldest();
  // The key is recorded before the pool starts the job, so PlaceOutput of a later entry sees it.
  if (!job->target_key.empty()) targets_in_flight_.insert(job->target_key);
  Job* raw = job.get();
  jobs_.push_back(std::move(job));
  // The deque owns the Job until FinishOldest pops it; the pool gets only its address, which the
  // unique_ptr keeps fixed.
  pool_->Submit(raw);
}

void Request::FinishOldest() {
  Job* job = jobs_.front().get();
  pool_->Wait(job);
  // erase(find) removes one instance of the key, not every job with it.
  if (!job->target_key.empty()) targets_in_flight_.erase(targets_in_flight_.find(job->target_key));
  const DecodeResult& result = job->result;
  switch (result.status) {
    case DecodeStatus::kOk: {
      // A job with no folder is a test, not an extraction.
      if (job->folder != nullptr) {
        ++written_;
        Say(1,
            std::string(job->entry->method == kMethodStored ? " extracting: " : "  inflating: ") +
                job->display);
      } else {
        ++written_;
        Say(1, "    testing: " + job->display + "   OK");
      }
      break;
    }
    case DecodeStatus::kCorrupt:
    case DecodeStatus::kReadFailed:
      ++skipped_;
      Problem(kUnzipEntryCorrupt, (job->folder != nullptr ? "skipped " : "error in ") +
                                      job->display + ": " + result.message +
                                      (job->crypto ? " (wrong password?)" : ""));
      break;
    case DecodeStatus::kSinkFailed:
      ++skipped_;
      Problem(kUnzipWriteFailed, "skipped " + job->display + ": " + result.message);
      break;
    // A stopped job is counted as skipped without a message.
    case DecodeStatus::kStopped:
      ++skipped_;
      break;
  }
  jobs_.pop_front();
}

}  // namespace

void SetWorkerThreadsForTesting(int threads) { g_worker_threads.store(threads); }

int32_t ExecuteRequest(int32_t include_count, const UnzipNameList* include, int32_t exclude_count,
                        const UnzipNameList* exclude, const UnzipOptions* options,
                        const UnzipCallbacks* callbacks, const UnzipWrittenFiles* written) {
  // Null records end the request before any callback is made.
  if (options == nullptr || callbacks == nullptr) return kUnzipBadRequest;
  // Unnamed is optional; the other three callbacks must all be present.
  if (written != nullptr && (written->Begin == nullptr || written->Put == nullptr ||
                             written->End == nullptr))
    return kUnzipBadRequest;
  // Every exception becomes kUnzipInternalError; the Request's destructor first stops the workers,
  // which still refer to its archive and folders.
  try {
    Request request(*options, *callbacks, written);
    return request.Run(include_count, include, exclude_count, exclude);
  } catch (const std::bad_alloc&) {
    return kUnzipInternalError;
  } catch (...) {
    return kUnzipInternalError;
  }
}

}  // namespace qd::ziplib
