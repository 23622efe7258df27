// Fuzz target of the readers of a range request's answer: the Content-Range
// header, the boundary of a multipart/byteranges Content-Type, and the body
// of a 206 cut into its parts as it streams in.
//
// Input: three lines (ending in LF) giving the answer's Content-Type, its
// Content-Range and the sizes of the pieces the body arrives in (each byte
// one piece of 1 to 256 bytes, used in turn; none: the body in one piece),
// then the body. Missing lines are empty.
//
// The target checks the parsed header against what it says, and that the
// parts handed on are exactly the bytes of the body that their
// Content-Range names: each part gets as many bytes as its span holds, all
// parts tell one total, and a body that ends well has none missing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/http.h"
#include "platform/run_error.h"

namespace {

using qd::testing::TakeLine;

// The parts as they are handed on, each checked against its span.
class Parts final : public qd::HttpPartSink {
 public:
  void Part(const qd::ByteSpan& span, std::optional<uint64_t> total) override {
    CHECK(span.last >= span.first);
    if (total) CHECK(span.last < *total);
    if (count > 0) CHECK(total == total_);
    CheckLastWhole();
    ++count;
    total_ = total;
    remaining_ = span.Size();
    in_part_ = true;
  }
  void Write(const char* data, size_t size) override {
    CHECK(in_part_ && size > 0 && data != nullptr);
    CHECK(size <= remaining_);
    remaining_ -= size;
    bytes += size;
  }
  void CheckLastWhole() const { CHECK(!in_part_ || remaining_ == 0); }
  size_t count = 0;
  uint64_t bytes = 0;

 private:
  std::optional<uint64_t> total_;
  uint64_t remaining_ = 0;
  bool in_part_ = false;
};

void CheckContentRange(std::string_view value) {
  const std::optional<qd::HttpContentRange> range = qd::ParseContentRange(value);
  if (!range) return;
  CHECK(range->span || range->total);
  if (range->span) {
    CHECK(range->span->last >= range->span->first);
    if (range->total) CHECK(range->span->last < *range->total);
  }
}

void CheckBoundary(std::string_view content_type) {
  const std::optional<std::string> boundary = qd::ByteRangesBoundary(content_type);
  if (!boundary) return;
  CHECK(!boundary->empty() && boundary->size() <= 70);
  CHECK(content_type.find(*boundary) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view content_type = TakeLine(input);
  const std::string_view content_range = TakeLine(input);
  const std::string_view pieces = TakeLine(input);
  const std::string_view body = input;
  CheckContentRange(content_range);
  CheckBoundary(content_type);

  qd::HttpHead head;
  head.status = qd::kHttpPartialContent;
  head.content_type = std::string(content_type);
  head.content_range = qd::ParseContentRange(content_range);
  Parts parts;
  std::optional<qd::PartialBody> reader;
  try {
    reader.emplace(head, parts);
  } catch (const qd::RunError&) {
    // Neither one range nor several: refused before any byte.
    CHECK(!qd::ByteRangesBoundary(content_type) &&
          (!head.content_range || !head.content_range->span));
    CHECK(parts.count == 0);
    return 0;
  }
  bool whole = false;
  try {
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
      size_t piece = body.size() - at;
      if (!pieces.empty())
        piece = std::min<size_t>(piece, 1 + static_cast<unsigned char>(pieces[i % pieces.size()]));
      reader->Write(body.data() + at, piece);
      at += piece;
    }
    reader->Finish();
    whole = true;
  } catch (const qd::RunError&) {
  }
  CHECK(reader->PartCount() == parts.count);
  CHECK(parts.bytes <= body.size());
  if (whole) {
    CHECK(parts.count >= 1);
    parts.CheckLastWhole();
  }
  return 0;
}
