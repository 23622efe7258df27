#include "update/range_update.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>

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
constexpr char kMotivoStato[] = "il server ha risposto con lo stato ";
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
        left.push_back(ReusedSpan{span.from + (first - span.to.first), {first, hole.first - 1}});
      first = hole.last + 1;
      if (first > span.to.last) break;
    }
    if (first <= span.to.last && first >= span.to.first)
      left.push_back(ReusedSpan{span.from + (first - span.to.first), {first, span.to.last}});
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

std::optional<SpanPlan> PlanSpans(const PackageDirectory& kept, const PackageDirectory& fresh,
                                  uint64_t in_hand_from, const SpanLimits& limits,
                                  std::string& why) {
  const std::optional<std::vector<ByteSpan>> fresh_spans = EntrySpans(fresh, why);
  if (!fresh_spans) return std::nullopt;
  std::string kept_why;
  const std::optional<std::vector<ByteSpan>> kept_spans = EntrySpans(kept, kept_why);
  if (!kept_spans) {
    why = "pacchetto conservato: " + kept_why;
    return std::nullopt;
  }
  // An entry is found by its name; a name the kept package holds twice
  // finds nothing.
  std::map<std::string, std::optional<size_t>> kept_by_name;
  for (size_t i = 0; i < kept.entries.size(); ++i) {
    auto [at, inserted] = kept_by_name.emplace(kept.entries[i].name, i);
    if (!inserted) at->second.reset();
  }

  SpanPlan plan;
  plan.in_hand_from = std::min(in_hand_from, fresh.total);
  plan.total = fresh.total;
  std::vector<ByteSpan> fetched;
  std::vector<ReusedSpan> reused;
  // What comes before the first entry is never compared.
  const uint64_t first_entry = fresh.entries.empty() ? fresh.start : fresh.entries[0].offset;
  if (first_entry > 0) fetched.push_back(ByteSpan{0, first_entry - 1});
  for (size_t i = 0; i < fresh.entries.size(); ++i) {
    const ByteSpan span = (*fresh_spans)[i];
    const auto found = kept_by_name.find(fresh.entries[i].name);
    const bool same = found != kept_by_name.end() && found->second &&
                      kept.entries[*found->second].SameAs(fresh.entries[i]) &&
                      (*kept_spans)[*found->second].Size() == span.Size();
    if (same) {
      reused.push_back(ReusedSpan{(*kept_spans)[*found->second].first, span});
    } else {
      fetched.push_back(span);
      ++plan.changed_entries;
    }
  }
  if (fresh.start < fresh.total) fetched.push_back(ByteSpan{fresh.start, fresh.total - 1});

  // The bytes at hand need neither.
  const std::vector<ByteSpan> at_hand =
      plan.in_hand_from < fresh.total
          ? std::vector<ByteSpan>{ByteSpan{plan.in_hand_from, fresh.total - 1}}
          : std::vector<ByteSpan>{};
  std::vector<ByteSpan> needed;
  for (const ByteSpan& span : fetched) {
    if (span.first >= plan.in_hand_from) continue;
    needed.push_back(ByteSpan{span.first, std::min(span.last, plan.in_hand_from - 1)});
  }
  plan.fetched = Merged(std::move(needed), limits.merge_gap, limits.max_spans);
  std::vector<ByteSpan> not_reused = plan.fetched;
  not_reused.insert(not_reused.end(), at_hand.begin(), at_hand.end());
  // Spans next to one another in both packages are copied as one.
  for (const ReusedSpan& span : Without(reused, not_reused)) {
    ReusedSpan* last = plan.reused.empty() ? nullptr : &plan.reused.back();
    if (last && last->to.last + 1 == span.to.first && last->from + last->to.Size() == span.from)
      last->to.last = span.to.last;
    else
      plan.reused.push_back(span);
  }

  if (plan.FetchedBytes() > fresh.total / 2) {
    why = "le parti cambiate superano metà del pacchetto (" + std::to_string(plan.FetchedBytes()) +
          " di " + std::to_string(fresh.total) + " byte)";
    return std::nullopt;
  }
  return plan;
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
        in_hand_(in_hand), exit_(exit) {}

  void Part(const ByteSpan& span, std::optional<uint64_t> total) override {
    if (total != plan_.total)
      throw RangeFault("Content-Range dice " + (total ? std::to_string(*total) : "*") +
                       " byte in tutto invece di " + std::to_string(plan_.total));
    if (span.first < written_ || span.last >= plan_.in_hand_from)
      throw RangeFault("parte " + std::to_string(span.first) + "-" + std::to_string(span.last) +
                       " fuori ordine o non chiesta");
    FillTo(span.first);
  }
  void Write(const char* data, size_t size) override {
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
  // Writes the kept package's bytes from where the file ends up to `offset`;
  // each of them must be a reused one.
  void FillTo(uint64_t offset) {
    while (written_ < offset) {
      if (exit_.Requested()) throw RangeFault("interrotto");
      while (next_ < plan_.reused.size() && plan_.reused[next_].to.last < written_) ++next_;
      if (next_ == plan_.reused.size() || plan_.reused[next_].to.first > written_)
        throw RangeFault("manca la parte che inizia al byte " + std::to_string(written_));
      const ReusedSpan& span = plan_.reused[next_];
      const uint64_t from = span.from + (written_ - span.to.first);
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
};

}  // namespace

// Where one answer of the range update goes, by its kind: a 206's one range
// gathered in memory or its parts handed to the rebuild, a 200's whole
// package written to the partial file.
class RangeSink final : public HttpSink {
 public:
  RangeSink(Files& files, std::string partial, const ExitRequest& exit)
      : files_(files), partial_(std::move(partial)), exit_(exit) {}

  // A 206 with one range of at most `limit` bytes, gathered here.
  void GatherInto(std::string* gathered, uint64_t limit) {
    gathered_ = gathered;
    limit_ = limit;
  }
  // A 206's parts, handed to `parts`.
  void PartsTo(HttpPartSink* parts) { parts_ = parts; }
  // A 200 that carries `validator` is the package the ranges were asked of,
  // sent whole because the server answers one range a request: refused
  // before its body.
  void RefuseWholeWith(const std::string& validator) { refuse_whole_ = validator; }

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
  std::string partial_;
  const ExitRequest& exit_;
  std::string* gathered_ = nullptr;
  uint64_t limit_ = 0;
  HttpPartSink* parts_ = nullptr;
  std::string refuse_whole_;
  HttpHead head_;
  std::optional<FileAppender> whole_;
  std::optional<PartialBody> partial_body_;
  std::atomic<uint64_t> received_{0};
};

RangeUpdate::Answer RangeUpdate::Ask(const HttpRequest& request, RangeSink& sink,
                                     uint64_t expected, RangeOutcome& outcome) {
  ++outcome.requests;
  toolkit_.SetMousePointer(kPointerHourglass);
  const uint64_t before = outcome.fetched;
  Answer answer;
  try {
    RunWithWindowAlive(
        toolkit_,
        [&] {
          http_.Fetch(request, sink);
          sink.Finish();
        },
        [&] { toolkit_.ShowProgress(kProgressScarico, before + sink.Received(), expected); });
  } catch (const RunError& error) {
    if (error.Number() != kErrTransfer) {
      toolkit_.HideProgress();
      throw;  // a file could not be written
    }
    answer.failure = kMotivoRichiesta + error.Description();
  } catch (const RangeFault& fault) {
    answer.failure = kMotivoRisposta + std::string(fault.what());
  } catch (const SeveralRangesRefused&) {
    answer.several_refused = true;
  }
  toolkit_.HideProgress();
  outcome.fetched = before + sink.Received();
  return answer;
}

RangeOutcome RangeUpdate::Bring(const std::string& url, const HttpValidators& if_changed,
                                const std::string& kept, const std::string& package) {
  RangeOutcome outcome;
  const std::string partial = package + kSuffissoParziale;
  auto give_way = [&](const std::string& reason) {
    DeleteBestEffort(files_, log_, partial);
    outcome.kind = exit_.Requested() ? RangeOutcome::Kind::kInterrupted
                                     : RangeOutcome::Kind::kFallback;
    outcome.reason = reason;
    return outcome;
  };
  // A 200 to a range request brought the whole package: it is the download.
  auto whole = [&](const RangeSink& sink, const HttpHead& head) {
    if (exit_.Requested()) return give_way("");
    // An empty body is left to the whole download, which says so.
    if (sink.Received() == 0) return give_way(kMotivoIntero);
    files_.Rename(partial, package);
    outcome.kind = RangeOutcome::Kind::kWhole;
    outcome.reason = kMotivoIntero;
    outcome.response.status = head.status;
    outcome.response.validators = head.validators;
    outcome.response.body_size = sink.Received();
    return outcome;
  };

  std::string kept_tail;
  DirectoryReading kept_reading;
  try {
    kept_reading = ReadFileDirectory(files_, kept, SpanLimits{}.tail_bytes, kept_tail);
  } catch (const RunError& error) {
    kept_reading.problem = error.Describe();
  }
  if (!kept_reading.directory)
    return give_way(kMotivoConservato + (kept_reading.problem.empty()
                                             ? std::string("directory non trovata")
                                             : kept_reading.problem));

  // The end of the package, on the conditions of the package remembered.
  std::string tail;
  HttpHead directory_head;
  {
    RangeSink sink(files_, partial, exit_);
    sink.GatherInto(&tail, limits_.tail_bytes);
    const Answer answer = Ask(HttpRequest{url, if_changed, HttpRanges{limits_.tail_bytes, {}}, ""},
                              sink, limits_.tail_bytes, outcome);
    if (answer.failure) return give_way(*answer.failure);
    directory_head = sink.Head();
    if (directory_head.status == kHttpNotModified && !if_changed.Empty()) {
      outcome.kind = RangeOutcome::Kind::kNotModified;
      outcome.response.status = directory_head.status;
      outcome.response.validators = directory_head.validators;
      return outcome;
    }
    if (sink.Whole()) return whole(sink, directory_head);
    // The conditions were answered: the package changed.
    outcome.changed = directory_head.status == kHttpPartialContent ||
                      directory_head.status == kHttpRangeNotSatisfiable;
    if (directory_head.status != kHttpPartialContent)
      return give_way(kMotivoStato + std::to_string(directory_head.status) +
                      " a una richiesta per intervalli");
  }
  const HttpContentRange& range = *directory_head.content_range;
  if (!range.total || range.span->last + 1 != *range.total || tail.size() != range.span->Size())
    return give_way(kMotivoRisposta + std::string("la fine del pacchetto non arriva alla sua fine"));
  const uint64_t total = *range.total;
  const std::string validator = IfRangeValidator(directory_head);
  if (validator.empty()) return give_way(kMotivoValidatore);
  outcome.response.status = directory_head.status;
  outcome.response.validators = directory_head.validators;

  // Every later request: ranges of this very package, or the whole new one.
  auto ranges_request = [&](std::vector<ByteSpan> spans) {
    return HttpRequest{url, {}, HttpRanges{0, std::move(spans)}, validator};
  };
  DirectoryReading reading = ReadPackageDirectory(tail, total);
  if (reading.needs_from) {
    // A directory longer than the end asked for: the rest of it.
    const uint64_t tail_start = total - tail.size();
    std::string more;
    RangeSink sink(files_, partial, exit_);
    sink.GatherInto(&more, tail_start - *reading.needs_from);
    const Answer answer = Ask(ranges_request({ByteSpan{*reading.needs_from, tail_start - 1}}),
                              sink, tail_start - *reading.needs_from, outcome);
    if (answer.failure) return give_way(*answer.failure);
    if (sink.Whole()) return whole(sink, sink.Head());
    if (sink.Head().status != kHttpPartialContent)
      return give_way(kMotivoStato + std::to_string(sink.Head().status) +
                      " a una richiesta per intervalli");
    const auto& more_range = sink.Head().content_range;
    if (more_range->total != total || more_range->span->first != *reading.needs_from ||
        more.size() != tail_start - *reading.needs_from)
      return give_way(kMotivoRisposta + std::string("la directory non arriva come chiesta"));
    tail = more + tail;
    reading = ReadPackageDirectory(tail, total);
  }
  if (!reading.directory) return give_way(kMotivoDirectory + reading.problem);

  std::string why;
  const std::optional<SpanPlan> plan =
      PlanSpans(*kept_reading.directory, *reading.directory, total - tail.size(), limits_, why);
  if (!plan) return give_way(why);
  outcome.changed_entries = plan->changed_entries;
  outcome.entries = reading.directory->entries.size();

  if (PathExists(files_, partial)) files_.Delete(partial);
  files_.CreateNew(partial);
  PackageRebuild rebuild(files_, kept, partial, *plan,
                         std::string_view(tail).substr(tail.size() - (total - plan->in_hand_from)),
                         exit_);
  const uint64_t expected = plan->FetchedBytes();
  // Several spans are asked for in one request; a server that sends the
  // package whole instead is asked one span a request.
  bool one_by_one = plan->fetched.size() <= 1;
  if (!one_by_one) {
    RangeSink sink(files_, partial, exit_);
    sink.PartsTo(&rebuild);
    sink.RefuseWholeWith(validator);
    const Answer answer = Ask(ranges_request(plan->fetched), sink, expected, outcome);
    if (answer.failure) return give_way(*answer.failure);
    if (answer.several_refused) {
      one_by_one = true;
    } else if (sink.Whole()) {
      return whole(sink, sink.Head());
    } else if (sink.Head().status != kHttpPartialContent) {
      return give_way(kMotivoStato + std::to_string(sink.Head().status) +
                      " a una richiesta per intervalli");
    }
  }
  for (const ByteSpan& span : plan->fetched) {
    if (!one_by_one || rebuild.Holds(span)) continue;
    RangeSink sink(files_, partial, exit_);
    sink.PartsTo(&rebuild);
    const Answer answer = Ask(ranges_request({span}), sink, expected, outcome);
    if (answer.failure) return give_way(*answer.failure);
    if (sink.Whole()) return whole(sink, sink.Head());
    if (sink.Head().status != kHttpPartialContent)
      return give_way(kMotivoStato + std::to_string(sink.Head().status) +
                      " a una richiesta per intervalli");
  }
  std::optional<std::string> fault;
  RunWithWindowAlive(toolkit_, [&] {
    try {
      rebuild.Finish();
    } catch (const RangeFault& error) {
      fault = kMotivoRisposta + std::string(error.what());
    }
  });
  if (fault) return give_way(*fault);
  if (exit_.Requested()) return give_way("");
  files_.Rename(partial, package);
  outcome.kind = RangeOutcome::Kind::kRebuilt;
  outcome.reused = plan->ReusedBytes();
  return outcome;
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
