// Fuzz target of the reader of a package's ZIP directory from the last bytes
// of the file (what a range request for the end of the package brings), of
// the reader that takes those bytes from a kept package file, and of the
// plan made from two such directories.
//
// Input: four bytes (little-endian) giving how many bytes of the file lie
// before the tail, two giving how many bytes the file reader asks for at the
// end, two giving the length of a kept package, then the kept package's
// bytes and the tail. Missing numbers are 0; a kept package shorter than
// said takes what there is.
//
// The target checks that a reading says one thing (a directory, where to
// read from, or a problem), that a directory lies within the bytes read and
// its entries before it, that the file reader never reads more than the
// tail asked for or a directory's bytes, and that a plan made from two
// directories puts every byte of the new package together exactly once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "memory_file.h"
#include "platform/run_error.h"
#include "update/package_directory.h"
#include "update/range_update.h"
#include "zipformat/zip_layout.h"

namespace {

uint64_t TakeNumber(std::string_view& input, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && i < input.size(); ++i)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(input[i])) << (8 * i);
  input.remove_prefix(std::min(bytes, input.size()));
  return value;
}

// The checks every reading of `tail`, the last bytes of a file of `total`
// bytes, passes.
void CheckReading(const qd::DirectoryReading& reading, std::string_view tail, uint64_t total) {
  const int said = reading.directory.has_value() + reading.needs_from.has_value() +
                   !reading.problem.empty();
  CHECK(said == 1);
  if (tail.size() > total) {
    CHECK(!reading.problem.empty());
    return;
  }
  const uint64_t tail_start = total - tail.size();
  if (reading.needs_from) {
    CHECK(*reading.needs_from < tail_start);
    // No more than a directory's worth further back.
    CHECK(tail_start - *reading.needs_from <= 16 * 1024 * 1024);
  }
  if (reading.directory) {
    const qd::PackageDirectory& directory = *reading.directory;
    CHECK(directory.total == total);
    CHECK(directory.start >= tail_start && directory.start <= total);
    for (const qd::PackageEntry& entry : directory.entries) {
      CHECK(entry.offset < directory.start);
      CHECK(entry.name.size() == entry.stored.name_length);
      CHECK(entry.SameAs(entry));
    }
  }
}

// A plan's reused and fetched spans and the bytes at hand cover the new
// package exactly, in order, each byte once.
void CheckPlan(const qd::SpanPlan& plan, const qd::PackageDirectory& fresh) {
  CHECK(plan.total == fresh.total);
  CHECK(plan.in_hand_from <= plan.total);
  CHECK(plan.FetchedBytes() <= plan.total / 2);
  uint64_t at = 0;
  size_t reused = 0;
  size_t fetched = 0;
  while (reused < plan.reused.size() || fetched < plan.fetched.size()) {
    const bool take_reused =
        fetched == plan.fetched.size() ||
        (reused < plan.reused.size() && plan.reused[reused].to.first < plan.fetched[fetched].first);
    const qd::ByteSpan span = take_reused ? plan.reused[reused++].to : plan.fetched[fetched++];
    CHECK(span.first == at && span.last >= span.first);
    at = span.last + 1;
  }
  CHECK(at == plan.in_hand_from);
}

void CheckPlans(const qd::PackageDirectory& kept, const qd::PackageDirectory& fresh,
                uint64_t in_hand_from) {
  qd::SpanLimits limits;
  limits.merge_gap = in_hand_from % 3 == 0 ? 0 : 64;
  limits.max_spans = 1 + in_hand_from % 5;
  // The kept local headers: plain, with an extra field, or not there, by
  // turns the input chooses.
  qd::KeptHeaders headers;
  for (size_t i = 0; i < kept.entries.size(); ++i) {
    const uint64_t turn = (in_hand_from + i) % 3;
    const uint64_t length = 30 + kept.entries[i].name.size() + (turn == 1 ? in_hand_from % 40 : 0);
    if (turn == 2)
      headers.emplace_back();
    else
      headers.push_back(qd::KeptHeader{length, turn == 0});
  }
  std::string why;
  if (auto plan = qd::PlanSpans(kept, headers, fresh, in_hand_from, limits, why)) {
    for (const qd::ReusedSpan& span : plan->reused)
      if (span.after)
        CHECK(span.after->least <= span.after->most && span.after->at < span.to.first);
    CheckPlan(*plan, fresh);
  } else {
    CHECK(!why.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint64_t before = TakeNumber(input, 4);
  const uint64_t tail_bytes = TakeNumber(input, 2);
  const uint64_t kept_said = TakeNumber(input, 2);
  const size_t kept_length = static_cast<size_t>(std::min<uint64_t>(kept_said, input.size()));
  const std::string_view kept_file = input.substr(0, kept_length);
  const std::string_view tail = input.substr(kept_length);

  // The server's end of the package.
  const uint64_t total = tail.size() + before;
  const qd::DirectoryReading fresh = qd::ReadPackageDirectory(tail, total);
  CheckReading(fresh, tail, total);
  // Claimed larger than it is, the same bytes read no differently.
  if (before == 0) {
    const qd::DirectoryReading whole = qd::ReadPackageDirectory(tail, tail.size() + 1);
    CheckReading(whole, tail, tail.size() + 1);
  }

  // The kept package, read from its file as a run reads it.
  const uint64_t largest_read =
      std::max<uint64_t>(tail_bytes, 16 * 1024 * 1024 + qd::zip::end_record::kSize +
                                         qd::zip::end_record::kMaxComment);
  qd::testing::MemoryFile files(kept_file, largest_read);
  std::string kept_tail;
  qd::DirectoryReading kept;
  try {
    kept = qd::ReadFileDirectory(files, "C:\\pacchetto.zip", tail_bytes, kept_tail);
  } catch (const qd::RunError&) {
    CHECK(false);  // the file is there and reads
  }
  CHECK(files.reads >= 1 && files.reads <= 2);
  CHECK(kept_tail.size() <= kept_file.size());
  CheckReading(kept, kept_tail, kept_file.size());
  // A directory it finds is the one in the bytes it kept.
  if (kept.directory) CHECK(kept_file.substr(kept_file.size() - kept_tail.size()) == kept_tail);

  if (kept.directory && fresh.directory) {
    CheckPlans(*kept.directory, *fresh.directory, fresh.directory->start);
    CheckPlans(*kept.directory, *fresh.directory, total - tail.size());
  }
  if (fresh.directory) CheckPlans(*fresh.directory, *fresh.directory, fresh.directory->start);
  return 0;
}
