#include "update/range_update.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <variant>

#include "platform/run_error.h"
#include "platform/text.h"
#include "unzip/c_unzip.h"
#include "update/clean_up.h"
#include "update/file_appender.h"
#include "update/transfer.h"
#include "update/window_pump.h"
#include "zipformat/zip_layout.h"

namespace qd {
namespace {

// Why a range update gave way to a whole download, as the log says it.
constexpr char kMotivoIntero[] = "il server ha inviato il pacchetto intero (200) a una richiesta per intervalli";
constexpr char kARichiestaPerIntervalli[] = " a una richiesta per intervalli";
constexpr char kMotivoRichiesta[] = "richiesta per intervalli non riuscita: ";
constexpr char kMotivoDirectory[] = "la directory del pacchetto sul server non è utilizzabile: ";
constexpr char kMotivoConservato[] = "il pacchetto conservato non è utilizzabile: ";
constexpr char kMotivoValidatore[] = "il server non indica un ETag forte né una data di modifica sicura per If-Range";
constexpr char kMotivoRisposta[] = "risposta per intervalli non valida: ";

// An answer that cannot be part of the package being put together: the
// range update gives way to a whole download, with this reason.
class RangeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server that answers several ranges with the whole package, unchanged:
// the ranges are asked for one a request instead.
class SeveralRangesRefused : public std::runtime_error {
 public:
  SeveralRangesRefused() : std::runtime_error("several ranges refused") {}
};

// Each entry's span in file order: from its offset to the next entry's, the
// last one to the directory. Nothing, with `why` set, when the offsets do
// not grow in the directory's order or leave an entry less room than its
// local header and data need.
std::optional<std::vector<ByteSpan>> EntrySpans(const PackageDirectory& directory,
                                                std::string& why) {
  std::vector<ByteSpan> spans;
  const std::vector<PackageEntry>& entries = directory.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& entry = entries[i];
    const uint64_t next = i + 1 < entries.size() ? entries[i + 1].offset : directory.start;
    if (next <= entry.offset) {
      why = "posizioni delle voci fuori ordine o sovrapposte (" + entry.name + ")";
      return std::nullopt;
    }
    if (next - entry.offset < zip::local_header::kSize + entry.name.size() + entry.stored.compressed_size) {
      why = "la voce " + entry.name + " si sovrappone alla successiva";
      return std::nullopt;
    }
    spans.push_back(ByteSpan{entry.offset, next - 1});
  }
  return spans;
}

// `spans` (in file order) without the bytes `cut` (in file order) covers.
std::vector<ReusedSpan> Without(const std::vector<ReusedSpan>& spans,
                                const std::vector<ByteSpan>& cut) {
  std::vector<ReusedSpan> left;
  for (const ReusedSpan& span : spans) {
    uint64_t first = span.to.first;
    for (const ByteSpan& hole : cut) {
      if (hole.last < first || hole.first > span.to.last) continue;
      if (hole.first > first)
        left.push_back(
            ReusedSpan{span.from + (first - span.to.first), {first, hole.first - 1}, span.after});
      first = hole.last + 1;
      if (first > span.to.last) break;
    }
    if (first <= span.to.last && first >= span.to.first)
      left.push_back(
          ReusedSpan{span.from + (first - span.to.first), {first, span.to.last}, span.after});
  }
  return left;
}

// Spans in file order merged where the gap between them is at most `gap`,
// then, while more than `max_spans` remain, across the smallest gap.
std::vector<ByteSpan> Merged(std::vector<ByteSpan> spans, uint64_t gap, size_t max_spans) {
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    if (!merged.empty() && span.first - merged.back().last - 1 <= gap)
      merged.back().last = span.last;
    else
      merged.push_back(span);
  }
  while (merged.size() > std::max<size_t>(max_spans, 1)) {
    size_t closest = 0;
    for (size_t i = 1; i + 1 < merged.size(); ++i)
      if (merged[i + 1].first - merged[i].last < merged[closest + 1].first - merged[closest].last)
        closest = i;
    merged[closest].last = merged[closest + 1].last;
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
  return merged;
}

}  // namespace

uint64_t SpanPlan::FetchedBytes() const {
  uint64_t bytes = 0;
  for (const ByteSpan& span : fetched) bytes += span.Size();
  return bytes;
}

uint64_t SpanPlan::ReusedBytes() const {
  uint64_t bytes = 0;
  for (const ReusedSpan& span : reused) bytes += span.to.Size();
  return bytes;
}

namespace {

// What the comparison of two directories found: the spans of the new
// package that differ (what comes before the first entry, each changed
// entry, the directory), and those the kept package holds as they are.
struct Compared {
  std::vector<ByteSpan> differ;
  std::vector<ReusedSpan> same;
  size_t changed_entries = 0;
};

// Whether two entries hold the same data: what it is and how it is stored,
// not when it was stamped nor what extra fields say.
bool SameContent(const PackageEntry& a, const PackageEntry& b) {
  return a.name == b.name && a.stored.flags == b.stored.flags &&
         a.stored.method == b.stored.method && a.stored.crc == b.stored.crc &&
         a.stored.compressed_size == b.stored.compressed_size && a.stored.size == b.stored.size;
}

// Each entry of `fresh` against the entry of `kept` of its name; a name the
// kept package holds twice finds nothing.
Compared Compare(const PackageDirectory& kept, const KeptHeaders& kept_headers,
                 const std::vector<ByteSpan>& kept_spans, const PackageDirectory& fresh,
                 const std::vector<ByteSpan>& fresh_spans) {
  std::map<std::string, std::optional<size_t>> kept_by_name;
  for (size_t i = 0; i < kept.entries.size(); ++i) {
    auto [at, inserted] = kept_by_name.emplace(kept.entries[i].name, i);
    if (!inserted) at->second.reset();
  }
  Compared compared;
  // What comes before the first entry is never compared.
  const uint64_t first_entry = fresh.entries.empty() ? fresh.start : fresh.entries[0].offset;
  if (first_entry > 0) compared.differ.push_back(ByteSpan{0, first_entry - 1});
  for (size_t i = 0; i < fresh.entries.size(); ++i) {
    const PackageEntry& now = fresh.entries[i];
    const ByteSpan span = fresh_spans[i];
    const auto found = kept_by_name.find(now.name);
    const std::optional<size_t> k =
        found == kept_by_name.end() ? std::nullopt : found->second;
    const uint64_t data = now.stored.compressed_size;
    if (!k || !SameContent(kept.entries[*k], now) || !kept_headers[*k] ||
        kept_headers[*k]->length + data > kept_spans[*k].Size()) {
      compared.differ.push_back(span);
      ++compared.changed_entries;
      continue;
    }
    const KeptHeader& header = *kept_headers[*k];
    const ByteSpan was = kept_spans[*k];
    if (kept.entries[*k].SameAs(now) && header.plain && was.Size() == span.Size() &&
        span.Size() == header.length + data) {
      compared.same.push_back(ReusedSpan{was.first, span, std::nullopt});
      continue;
    }
    // The data from the kept package; the header before it and whatever
    // follows it (a data descriptor) from the server. Whatever the header's
    // length between its least and its most, these bytes are data.
    const uint64_t least = zip::local_header::kSize + now.name.size();
    const uint64_t most = span.Size() - data;
    if (most >= least + data) {
      compared.differ.push_back(span);
      continue;
    }
    const ByteSpan middle{span.first + most, span.first + least + data - 1};
    compared.differ.push_back(ByteSpan{span.first, middle.first - 1});
    compared.same.push_back(
        ReusedSpan{was.first + header.length, middle, HeaderAhead{span.first, least, most}});
    if (middle.last < span.last) compared.differ.push_back(ByteSpan{middle.last + 1, span.last});
  }
  if (fresh.start < fresh.total) compared.differ.push_back(ByteSpan{fresh.start, fresh.total - 1});
  return compared;
}

// The spans to fetch: those that differ, cut before the bytes at hand.
std::vector<ByteSpan> BeforeInHand(const std::vector<ByteSpan>& differ, uint64_t in_hand_from) {
  std::vector<ByteSpan> needed;
  for (const ByteSpan& span : differ) {
    if (span.first >= in_hand_from) continue;
    needed.push_back(ByteSpan{span.first, std::min(span.last, in_hand_from - 1)});
  }
  return needed;
}

// The spans reused: the same ones without what is fetched or at hand, those
// next to one another in both packages copied as one.
std::vector<ReusedSpan> Reused(const std::vector<ReusedSpan>& same, const SpanPlan& plan) {
  std::vector<ByteSpan> not_reused = plan.fetched;
  if (plan.in_hand_from < plan.total)
    not_reused.push_back(ByteSpan{plan.in_hand_from, plan.total - 1});
  std::vector<ReusedSpan> reused;
  for (const ReusedSpan& span : Without(same, not_reused)) {
    ReusedSpan* last = reused.empty() ? nullptr : &reused.back();
    if (last && !last->after && !span.after && last->to.last + 1 == span.to.first &&
        last->from + last->to.Size() == span.from)
      last->to.last = span.to.last;
    else
      reused.push_back(span);
  }
  return reused;
}

}  // namespace

std::optional<SpanPlan> PlanSpans(const PackageDirectory& kept, const KeptHeaders& kept_headers,
                                  const PackageDirectory& fresh, uint64_t in_hand_from,
                                  const SpanLimits& limits, std::string& why) {
  const std::optional<std::vector<ByteSpan>> fresh_spans = EntrySpans(fresh, why);
  if (!fresh_spans) return std::nullopt;
  std::string kept_why;
  const std::optional<std::vector<ByteSpan>> kept_spans = EntrySpans(kept, kept_why);
  if (!kept_spans) {
    why = "pacchetto conservato: " + kept_why;
    return std::nullopt;
  }
  if (kept_headers.size() != kept.entries.size()) {
    why = "pacchetto conservato: intestazioni locali non lette";
    return std::nullopt;
  }
  const Compared compared = Compare(kept, kept_headers, *kept_spans, fresh, *fresh_spans);
  SpanPlan plan;
  plan.in_hand_from = std::min(in_hand_from, fresh.total);
  plan.total = fresh.total;
  plan.changed_entries = compared.changed_entries;
  // The bytes at hand need neither.
  plan.fetched = Merged(BeforeInHand(compared.differ, plan.in_hand_from), limits.merge_gap,
                        limits.max_spans);
  plan.reused = Reused(compared.same, plan);
  if (plan.FetchedBytes() > fresh.total / 2) {
    why = "le parti cambiate superano metà del pacchetto (" + std::to_string(plan.FetchedBytes()) +
          " di " + std::to_string(fresh.total) + " byte)";
    return std::nullopt;
  }
  return plan;
}

KeptHeaders ReadKeptHeaders(Files& files, const std::string& path,
                            const PackageDirectory& directory) {
  namespace lh = zip::local_header;
  constexpr uint16_t kDataDescriptor = 0x0008;
  KeptHeaders headers;
  for (const PackageEntry& entry : directory.entries) {
    const size_t length = lh::kSize + entry.name.size();
    const std::string bytes = files.ReadPart(path, entry.offset, length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() != length || zip::Get32(p) != lh::kSignature) {
      headers.emplace_back();
      continue;
    }
    const uint16_t name_length = zip::Get16(p + lh::kNameLength);
    const uint16_t extra_length = zip::Get16(p + lh::kExtraLength);
    const zip::CentralHeader& record = entry.stored;
    KeptHeader header;
    header.length = lh::kSize + name_length + extra_length;
    header.plain = extra_length == 0 && name_length == entry.name.size() &&
                   (record.flags & kDataDescriptor) == 0 &&
                   zip::Get16(p + 4) == record.version_needed &&
                   zip::Get16(p + 6) == record.flags &&
                   zip::Get16(p + lh::kMethod) == record.method &&
                   zip::Get16(p + 10) == record.dos_time && zip::Get16(p + 12) == record.dos_date &&
                   zip::Get32(p + lh::kCrc) == record.crc &&
                   zip::Get32(p + lh::kCrc + 4) == record.compressed_size &&
                   zip::Get32(p + lh::kCrc + 8) == record.size &&
                   bytes.compare(lh::kSize, std::string::npos, entry.name) == 0;
    headers.push_back(header);
  }
  return headers;
}

namespace {

// The new package written in order into `path`: the kept package's spans
// and the bytes at hand filled in around the parts the server sends, each
// part in file order where the plan leaves a span to fetch.
class PackageRebuild final : public HttpPartSink {
 public:
  PackageRebuild(Files& files, std::string kept, std::string path, const SpanPlan& plan,
                 std::string_view in_hand, const ExitRequest& exit)
      : files_(files), kept_(std::move(kept)), out_(files, std::move(path)), plan_(plan),
        in_hand_(in_hand), exit_(exit) {
    for (const ReusedSpan& span : plan_.reused)
      if (span.after) headers_.emplace(span.after->at, std::string());
  }

  // The spans the next request asks for: its parts must lie within them.
  void Asking(std::vector<ByteSpan> spans) { asked_ = std::move(spans); }

  void Part(const ByteSpan& span, std::optional<uint64_t> total) override {
    if (total != plan_.total)
      throw RangeFault("Content-Range dice " + (total ? std::to_string(*total) : "*") +
                       " byte in tutto invece di " + std::to_string(plan_.total));
    const bool asked = std::any_of(asked_.begin(), asked_.end(), [&span](const ByteSpan& a) {
      return a.first <= span.first && span.last <= a.last;
    });
    if (!asked || span.first < written_ || span.last >= plan_.in_hand_from)
      throw RangeFault("parte " + std::to_string(span.first) + "-" + std::to_string(span.last) +
                       " fuori ordine o non chiesta");
    FillTo(span.first);
  }
  void Write(const char* data, size_t size) override {
    Capture(data, size);
    out_.Write(data, size);
    written_ += size;
  }
  // Fills in what follows the last part and writes everything out.
  void Finish() {
    FillTo(plan_.in_hand_from);
    Write(in_hand_.data(), in_hand_.size());
    out_.Flush();
    if (written_ != plan_.total)
      throw RangeFault("pacchetto ricomposto di " + std::to_string(written_) + " byte invece di " +
                       std::to_string(plan_.total));
  }
  // True once every byte up to the span's end is in.
  bool Holds(const ByteSpan& span) const { return written_ > span.last; }

 private:
  // The fixed part of each local header that data taken from the kept
  // package follows, kept as its bytes pass.
  void Capture(const char* data, size_t size) {
    const uint64_t end = written_ + size;
    auto at = headers_.lower_bound(written_ >= zip::local_header::kSize
                                       ? written_ - zip::local_header::kSize + 1
                                       : 0);
    for (; at != headers_.end() && at->first < end; ++at) {
      std::string& bytes = at->second;
      const uint64_t next = at->first + bytes.size();
      const uint64_t stop = std::min<uint64_t>(at->first + zip::local_header::kSize, end);
      if (next >= written_ && next < stop)
        bytes.append(data + (next - written_), static_cast<size_t>(stop - next));
    }
  }

  // How far the data after the header `ahead` lies before where the plan
  // assumed it (the header's longest); the header as it came must be a
  // local header of a length between its least and its most.
  uint64_t Shortfall(const HeaderAhead& ahead) const {
    const auto found = headers_.find(ahead.at);
    const std::string& bytes = found == headers_.end() ? std::string() : found->second;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t length = 0;
    if (bytes.size() == zip::local_header::kSize &&
        zip::Get32(p) == zip::local_header::kSignature)
      length = zip::local_header::kSize + zip::Get16(p + zip::local_header::kNameLength) +
               zip::Get16(p + zip::local_header::kExtraLength);
    if (length < ahead.least || length > ahead.most)
      throw RangeFault("l'intestazione locale al byte " + std::to_string(ahead.at) +
                       " non corrisponde alla directory");
    return ahead.most - length;
  }

  // Writes the kept package's bytes from where the file ends up to `offset`;
  // each of them must be a reused one.
  void FillTo(uint64_t offset) {
    while (written_ < offset) {
      if (exit_.Requested()) throw RangeFault("interrotto");
      while (next_ < plan_.reused.size() && plan_.reused[next_].to.last < written_) ++next_;
      if (next_ == plan_.reused.size() || plan_.reused[next_].to.first > written_)
        throw RangeFault("manca la parte che inizia al byte " + std::to_string(written_));
      const ReusedSpan& span = plan_.reused[next_];
      const uint64_t from = span.from + (written_ - span.to.first) +
                            (span.after ? Shortfall(*span.after) : 0);
      const size_t length = static_cast<size_t>(
          std::min<uint64_t>({offset, span.to.last + 1, written_ + kWriteChunk}) -
          written_);
      const std::string bytes = files_.ReadPart(kept_, from, length);
      if (bytes.size() != length) throw RangeFault("il pacchetto conservato è più corto");
      Write(bytes.data(), bytes.size());
    }
  }

  Files& files_;
  std::string kept_;
  FileAppender out_;
  const SpanPlan& plan_;
  std::string_view in_hand_;
  const ExitRequest& exit_;
  uint64_t written_ = 0;  // bytes of the new package written or gathered
  size_t next_ = 0;       // the first reused span that may still be needed
  std::vector<ByteSpan> asked_;
  std::map<uint64_t, std::string> headers_;  // by where each begins
};

}  // namespace

TailVerdict JudgeTail(const HttpHead& head, uint64_t gathered, bool conditional) {
  using Kind = TailVerdict::Kind;
  TailVerdict verdict;
  auto fallback = [&verdict](std::string reason, bool changed) {
    verdict.reason = std::move(reason);
    verdict.changed = changed;
    return verdict;
  };
  if (head.status == kHttpNotModified && conditional) verdict.kind = Kind::kNotModified;
  if (head.status == 200) verdict.kind = Kind::kWhole;
  if (verdict.kind != Kind::kFallback) return verdict;
  // The conditions were answered: the package changed.
  if (head.status != kHttpPartialContent)
    return fallback(kRispostoConStato + std::to_string(head.status) + kARichiestaPerIntervalli,
                    head.status == kHttpRangeNotSatisfiable);
  const std::optional<HttpContentRange>& range = head.content_range;
  if (!range || !range->span || !range->total || range->span->last + 1 != *range->total ||
      gathered != range->span->Size())
    return fallback(kMotivoRisposta + std::string("la fine del pacchetto non arriva alla sua fine"),
                    true);
  verdict.validator = IfRangeValidator(head);
  if (verdict.validator.empty()) return fallback(kMotivoValidatore, true);
  verdict.kind = Kind::kDirectory;
  verdict.changed = true;
  verdict.total = *range->total;
  return verdict;
}

namespace {

// Where one answer of the range update goes, by its kind: a 206's one range
// gathered in memory or its parts handed to the rebuild, a 200's whole
// package written to the partial file.
class RangeSink final : public HttpSink {
 public:
  // A 206 with one range of at most `limit` bytes, gathered into `gathered`.
  RangeSink(Files& files, std::string partial, const ExitRequest& exit, std::string& gathered,
            uint64_t limit)
      : files_(files), partial_(std::move(partial)), exit_(exit), gathered_(&gathered),
        limit_(limit) {}
  // A 206's parts, handed to `parts`. A 200 that carries `refuse_whole`
  // (when not empty) is the package the ranges were asked of, sent whole
  // because the server answers one range a request: refused before its
  // body.
  RangeSink(Files& files, std::string partial, const ExitRequest& exit, HttpPartSink& parts,
            std::string refuse_whole)
      : files_(files), partial_(std::move(partial)), exit_(exit), parts_(&parts),
        refuse_whole_(std::move(refuse_whole)) {}

  void Headed(const HttpHead& head) override {
    head_ = head;
    if (head.status == 200) {
      if (!refuse_whole_.empty() && (head.validators.etag == refuse_whole_ ||
                                     head.validators.last_modified == refuse_whole_))
        throw SeveralRangesRefused();
      if (PathExists(files_, partial_)) files_.Delete(partial_);
      files_.CreateNew(partial_);
      whole_.emplace(files_, partial_);
    } else if (head.status == kHttpPartialContent) {
      if (parts_) {
        partial_body_.emplace(head, *parts_);
      } else if (!head.content_range || !head.content_range->span ||
                 head.content_range->span->Size() > limit_) {
        throw RangeFault("206 senza il Content-Range chiesto");
      }
    }
  }
  void Announced(uint64_t) override {}
  void Write(const char* data, size_t size) override {
    received_ += size;
    if (whole_) {
      whole_->Write(data, size);
    } else if (partial_body_) {
      partial_body_->Write(data, size);
    } else if (head_.status == kHttpPartialContent && gathered_) {
      if (gathered_->size() + size > limit_) throw RangeFault("parte più lunga di quella chiesta");
      gathered_->append(data, size);
    }
  }
  bool Stopped() override { return exit_.Requested(); }
  // Once the body ended: the whole package written, or the parts found
  // whole.
  void Finish() {
    if (whole_) whole_->Flush();
    if (partial_body_) partial_body_->Finish();
  }

  const HttpHead& Head() const { return head_; }
  bool Whole() const { return whole_.has_value(); }
  uint64_t Received() const { return received_.load(); }

 private:
  Files& files_;
  const std::string partial_;
  const ExitRequest& exit_;
  std::string* const gathered_ = nullptr;
  const uint64_t limit_ = 0;
  HttpPartSink* const parts_ = nullptr;
  const std::string refuse_whole_;
  HttpHead head_;
  std::optional<FileAppender> whole_;
  std::optional<PartialBody> partial_body_;
  std::atomic<uint64_t> received_{0};
};

// What a phase of the range update produced, or the outcome the update
// ends with there.
template <typename T>
using Phase = std::variant<T, RangeOutcome>;

template <typename T>
const RangeOutcome* Ended(const Phase<T>& phase) {
  return std::get_if<RangeOutcome>(&phase);
}

// The end of the package on the server: its last bytes, the package's size,
// and the validator every later request carries in If-Range.
struct ServerEnd {
  std::string bytes;
  uint64_t total = 0;
  std::string validator;
};

// The package the last run kept: its directory and its entries' local
// headers.
struct KeptPackage {
  PackageDirectory directory;
  KeptHeaders headers;
};

// How one request went: answered (the sink says how), failed (why), or
// several ranges answered with the whole package.
struct Answer {
  std::optional<std::string> failure;
  bool several_refused = false;
};

// The requests of one range update, all for `url`: each made while the
// window stays alive, shown on the progress bar, and counted with the bytes
// its answer brought. A 200 is written to the file `partial`.
class RangeRequests {
 public:
  RangeRequests(const TransferTools& tools, const std::string& url, std::string partial)
      : tools_(tools), url_(url), partial_(std::move(partial)) {}

  // The request for the package's last `bytes`, on the conditions
  // `if_changed`.
  HttpRequest Tail(const HttpValidators& if_changed, uint64_t bytes) const {
    return HttpRequest{url_, if_changed, HttpRanges{bytes, {}, {}}, ""};
  }
  // Every request after the end's: ranges of this very package, or the
  // whole new one.
  HttpRequest Ranges(std::vector<ByteSpan> spans, const std::string& validator) const {
    return HttpRequest{url_, {}, HttpRanges{0, std::move(spans), {}}, validator};
  }

  // Where an answer goes: a 206's one range gathered into `gathered` (at
  // most `limit` bytes), or its parts handed to `parts` (RangeSink).
  RangeSink Gathering(std::string& gathered, uint64_t limit) const {
    return RangeSink(tools_.files, partial_, tools_.exit, gathered, limit);
  }
  RangeSink Parts(HttpPartSink& parts, std::string refuse_whole = {}) const {
    return RangeSink(tools_.files, partial_, tools_.exit, parts, std::move(refuse_whole));
  }

  // One request into `sink`; `expected` bytes are shown as the whole on the
  // progress bar. Throws RunError when a file could not be written.
  Answer Ask(const HttpRequest& request, RangeSink& sink, uint64_t expected) {
    ++made_;
    tools_.toolkit.SetMousePointer(kPointerHourglass);
    const uint64_t before = fetched_;
    Answer answer;
    try {
      RunWithWindowAlive(
          tools_.toolkit,
          [&] {
            tools_.http.Fetch(request, sink);
            sink.Finish();
          },
          [&] {
            tools_.toolkit.ShowProgress(kProgressScarico, before + sink.Received(), expected);
          });
    } catch (const RunError& error) {
      if (error.Number() != kErrTransfer) {
        tools_.toolkit.HideProgress();
        throw;  // a file could not be written
      }
      answer.failure = kMotivoRichiesta + error.Description();
    } catch (const RangeFault& fault) {
      answer.failure = kMotivoRisposta + std::string(fault.what());
    } catch (const SeveralRangesRefused&) {
      answer.several_refused = true;
    }
    tools_.toolkit.HideProgress();
    fetched_ = before + sink.Received();
    return answer;
  }

  size_t Made() const { return made_; }
  uint64_t Fetched() const { return fetched_; }

 private:
  const TransferTools& tools_;
  const std::string& url_;
  const std::string partial_;
  size_t made_ = 0;
  uint64_t fetched_ = 0;  // bytes of the answers' bodies
};

// One call of RangeUpdate::Bring, phase by phase. The outcome gathers what
// the server said as the phases go, and what the requests came to when it
// is returned.
class RangeRun {
 public:
  RangeRun(const TransferTools& tools, const SpanLimits& limits, const std::string& url,
           const std::string& package)
      : tools_(tools), limits_(limits), package_(package),
        partial_(package + kSuffissoParziale), requests_(tools, url, partial_) {}

  // The directory and local headers of the package the last run kept.
  Phase<KeptPackage> ReadKept(const std::string& kept) {
    std::string kept_tail;
    DirectoryReading reading;
    KeptPackage package;
    try {
      reading = ReadFileDirectory(tools_.files, kept, SpanLimits{}.tail_bytes, kept_tail);
      if (reading.directory)
        package.headers = ReadKeptHeaders(tools_.files, kept, *reading.directory);
    } catch (const RunError& error) {
      reading.directory.reset();
      reading.problem = error.Describe();
    }
    if (!reading.directory)
      return GiveWay(kMotivoConservato + (reading.problem.empty()
                                              ? std::string("directory non trovata")
                                              : reading.problem));
    package.directory = std::move(*reading.directory);
    return package;
  }

  // The end of the package, on the conditions of the package remembered.
  Phase<ServerEnd> AskTail(const HttpValidators& if_changed) {
    ServerEnd end;
    RangeSink sink = requests_.Gathering(end.bytes, limits_.tail_bytes);
    const Answer answer =
        requests_.Ask(requests_.Tail(if_changed, limits_.tail_bytes), sink, limits_.tail_bytes);
    if (answer.failure) return GiveWay(*answer.failure);
    const TailVerdict verdict = JudgeTail(sink.Head(), end.bytes.size(), !if_changed.Empty());
    if (verdict.kind == TailVerdict::Kind::kWhole) return Whole(sink);
    if (verdict.kind == TailVerdict::Kind::kFallback) {
      outcome_.changed = verdict.changed;
      return GiveWay(verdict.reason);
    }
    outcome_.changed = verdict.changed;
    outcome_.response.status = sink.Head().status;
    outcome_.response.validators = sink.Head().validators;
    if (verdict.kind == TailVerdict::Kind::kNotModified)
      return Outcome(RangeOutcome::Kind::kNotModified);
    end.total = verdict.total;
    end.validator = verdict.validator;
    return end;
  }

  // The server's directory; when it begins before the end at hand, the
  // rest of it is asked for and put before `end`'s bytes.
  Phase<PackageDirectory> AskRestOfDirectory(ServerEnd& end) {
    DirectoryReading reading = ReadPackageDirectory(end.bytes, end.total);
    if (reading.needs_from) {
      const uint64_t tail_start = end.total - end.bytes.size();
      const uint64_t wanted = tail_start - *reading.needs_from;
      std::string more;
      RangeSink sink = requests_.Gathering(more, wanted);
      const Answer answer = requests_.Ask(
          requests_.Ranges({ByteSpan{*reading.needs_from, tail_start - 1}}, end.validator), sink,
          wanted);
      if (std::optional<RangeOutcome> ended = NotPartial(answer, sink)) return *ended;
      const std::optional<HttpContentRange>& range = sink.Head().content_range;
      if (range->total != end.total || range->span->first != *reading.needs_from ||
          more.size() != wanted)
        return GiveWay(kMotivoRisposta + std::string("la directory non arriva come chiesta"));
      end.bytes = more + end.bytes;
      reading = ReadPackageDirectory(end.bytes, end.total);
    }
    if (!reading.directory) return GiveWay(kMotivoDirectory + reading.problem);
    return std::move(*reading.directory);
  }

  // Which spans are reused and which fetched.
  Phase<SpanPlan> Plan(const KeptPackage& kept, const PackageDirectory& fresh,
                       const ServerEnd& end) {
    std::string why;
    std::optional<SpanPlan> plan = PlanSpans(kept.directory, kept.headers, fresh,
                                             end.total - end.bytes.size(), limits_, why);
    if (!plan) return GiveWay(why);
    outcome_.changed_entries = plan->changed_entries;
    outcome_.entries = fresh.entries.size();
    return std::move(*plan);
  }

  // The new package put together in the partial file from the kept one's
  // spans, the fetched ones and the bytes at hand, then put in place.
  RangeOutcome Rebuild(const std::string& kept, const SpanPlan& plan, const ServerEnd& end) {
    if (PathExists(tools_.files, partial_)) tools_.files.Delete(partial_);
    tools_.files.CreateNew(partial_);
    const std::string_view in_hand =
        std::string_view(end.bytes).substr(end.bytes.size() - (end.total - plan.in_hand_from));
    PackageRebuild rebuild(tools_.files, kept, partial_, plan, in_hand, tools_.exit);
    if (std::optional<RangeOutcome> ended = FetchSpans(rebuild, plan, end.validator))
      return *ended;
    return Finish(rebuild, plan);
  }

 private:
  // The spans to fetch, into the rebuild: a few one a request, more in one
  // request; a server that sends the package whole to that is asked one span
  // a request.
  std::optional<RangeOutcome> FetchSpans(PackageRebuild& rebuild, const SpanPlan& plan,
                                         const std::string& validator) {
    const uint64_t expected = plan.FetchedBytes();
    if (plan.fetched.size() > 1 && plan.fetched.size() >= limits_.several_from) {
      RangeSink sink = requests_.Parts(rebuild, validator);
      rebuild.Asking(plan.fetched);
      const Answer answer = requests_.Ask(requests_.Ranges(plan.fetched, validator), sink, expected);
      if (!answer.several_refused) return NotPartial(answer, sink);
    }
    for (const ByteSpan& span : plan.fetched) {
      if (rebuild.Holds(span)) continue;
      RangeSink sink = requests_.Parts(rebuild);
      rebuild.Asking({span});
      const Answer answer = requests_.Ask(requests_.Ranges({span}, validator), sink, expected);
      if (std::optional<RangeOutcome> ended = NotPartial(answer, sink)) return ended;
    }
    return std::nullopt;
  }

  // What follows the last part filled in, and the package in place.
  RangeOutcome Finish(PackageRebuild& rebuild, const SpanPlan& plan) {
    std::optional<std::string> fault;
    RunWithWindowAlive(tools_.toolkit, [&] {
      try {
        rebuild.Finish();
      } catch (const RangeFault& error) {
        fault = kMotivoRisposta + std::string(error.what());
      }
    });
    if (fault) return GiveWay(*fault);
    if (tools_.exit.Requested()) return GiveWay("");
    tools_.files.Rename(partial_, package_);
    outcome_.reused = plan.ReusedBytes();
    return Outcome(RangeOutcome::Kind::kRebuilt);
  }

  // The outcome, ending as `kind`, with what the requests came to.
  RangeOutcome Outcome(RangeOutcome::Kind kind) {
    outcome_.kind = kind;
    outcome_.requests = requests_.Made();
    outcome_.fetched = requests_.Fetched();
    return outcome_;
  }

  // The ending of an answer other than the 206 asked for: its failure, the
  // whole package, or another status.
  std::optional<RangeOutcome> NotPartial(const Answer& answer, const RangeSink& sink) {
    if (answer.failure) return GiveWay(*answer.failure);
    if (sink.Whole()) return Whole(sink);
    if (sink.Head().status != kHttpPartialContent)
      return GiveWay(kRispostoConStato + std::to_string(sink.Head().status) +
                     kARichiestaPerIntervalli);
    return std::nullopt;
  }

  // The range update gives way to a whole download, leaving no file.
  RangeOutcome GiveWay(const std::string& reason) {
    DeleteBestEffort(tools_.files, tools_.log, partial_);
    outcome_.reason = reason;
    return Outcome(tools_.exit.Requested() ? RangeOutcome::Kind::kInterrupted
                                           : RangeOutcome::Kind::kFallback);
  }

  // A 200 to a range request brought the whole package: it is the download.
  RangeOutcome Whole(const RangeSink& sink) {
    if (tools_.exit.Requested()) return GiveWay("");
    // An empty body is left to the whole download, which says so.
    if (sink.Received() == 0) return GiveWay(kMotivoIntero);
    tools_.files.Rename(partial_, package_);
    outcome_.reason = kMotivoIntero;
    outcome_.response.status = sink.Head().status;
    outcome_.response.validators = sink.Head().validators;
    outcome_.response.body_size = sink.Received();
    return Outcome(RangeOutcome::Kind::kWhole);
  }

  const TransferTools& tools_;
  const SpanLimits& limits_;
  const std::string& package_;
  const std::string partial_;
  RangeRequests requests_;
  RangeOutcome outcome_;
};

}  // namespace

RangeOutcome RangeUpdate::Bring(const std::string& url, const HttpValidators& if_changed,
                                const std::string& kept, const std::string& package) {
  RangeRun run(tools_, limits_, url, package);
  const Phase<KeptPackage> kept_package = run.ReadKept(kept);
  if (const RangeOutcome* ended = Ended(kept_package)) return *ended;
  Phase<ServerEnd> end = run.AskTail(if_changed);
  if (const RangeOutcome* ended = Ended(end)) return *ended;
  const Phase<PackageDirectory> fresh = run.AskRestOfDirectory(std::get<ServerEnd>(end));
  if (const RangeOutcome* ended = Ended(fresh)) return *ended;
  const Phase<SpanPlan> plan =
      run.Plan(std::get<KeptPackage>(kept_package), std::get<PackageDirectory>(fresh),
               std::get<ServerEnd>(end));
  if (const RangeOutcome* ended = Ended(plan)) return *ended;
  return run.Rebuild(kept, std::get<SpanPlan>(plan), std::get<ServerEnd>(end));
}

std::optional<std::string> ArchiveFault(Toolkit& toolkit, UnzipEnvironment& unzip,
                                        const std::string& package, const ExitRequest& exit) {
  cUnzip test(unzip);
  test.ZipFile(package);
  test.TestZip(true);
  std::string last_message;
  test.Progress = [&last_message](int32_t, const std::string& sMsg) {
    if (!IsBlank(sMsg)) last_message = sMsg;
  };
  test.Cancel = [&exit](const std::string&, bool& bCancel) { bCancel = exit.Requested(); };
  bool failed = false;
  toolkit.SetMousePointer(kPointerHourglass);
  RunWithWindowAlive(toolkit, [&] { failed = test.Unzip(); });
  if (!failed) return std::nullopt;
  return "archivio danneggiato" + (last_message.empty() ? std::string() : " (" + last_message + ")");
}

}  // namespace qd
