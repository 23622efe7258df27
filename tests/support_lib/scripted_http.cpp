/*
 * Answers each Fetch from one body held in memory. Fetch records the request, runs `before`,
 * builds the answer in Answered, lets `after` edit it, then feeds the head, the announced length
 * and the body to the sink in 4096-byte pieces. Answered chooses 304, 416, 200 or 206 from the
 * request's conditions and ranges, and Parts builds the 206 bodies. The requests vector is both
 * the log and the counter behind the index that the hooks and cut_after use.
 */
#include "support_lib/scripted_http.h"

#include <algorithm>

namespace qd::testing {

std::string ScriptedHttp::CutText(const std::string& url) {
  return TransferFailed(url, "connessione chiusa");
}

HttpResponse ScriptedHttp::Fetch(const HttpRequest& request, HttpSink& sink) {
  // The index is taken before push_back, so the first request is 0.
  const size_t index = requests.size();
  requests.push_back(request);
  if (before) before(index);
  Answer answer = Answered(request);
  // The length is set before `after` runs, so a hook that changes the body without changing
  // head.length announces one size and sends another.
  answer.head.length = answer.body.size();
  if (after) after(index, answer);
  sink.Headed(answer.head);
  if (answer.head.length) sink.Announced(*answer.head.length);
  const auto cut = cut_after.find(index);
  // Example: with cut_after {1: 5000} and a 10000-byte body, request 1 sends pieces of 4096 and
  // 904 bytes, then throws HttpCut. A cut at or past the body's end sends everything and throws
  // nothing.
  const size_t sent = cut == cut_after.end() ? answer.body.size()
                                             : std::min(cut->second, answer.body.size());
  for (size_t at = 0; at < sent; at += 4096)
    sink.Write(answer.body.data() + at, std::min<size_t>(4096, sent - at));
  if (sent < answer.body.size()) throw HttpCut(CutText(request.url));
  HttpResponse response;
  static_cast<HttpHead&>(response) = answer.head;
  response.body_size = answer.body.size();
  return response;
}

ScriptedHttp::Answer ScriptedHttp::Answered(const HttpRequest& request) const {
  Answer answer;
  answer.head.validators = validators;
  answer.head.date = date;
  // An empty If-None-Match never gives 304, even when the ETag is empty.
  if (!request.if_changed.etag.empty() && request.if_changed.etag == validators.etag) {
    answer.head.status = kHttpNotModified;
    return answer;
  }
  std::vector<ByteSpan> spans = request.ranges.spans;
  // A suffix replaces any spans. With a 10-byte body, suffix 4 gives bytes 6-9, and a suffix
  // larger than the body gives 0-9.
  if (request.ranges.suffix != 0)
    spans = {ByteSpan{body.size() - std::min<uint64_t>(body.size(), request.ranges.suffix),
                      body.size() - 1}};
  const bool same = request.if_range.empty() || request.if_range == validators.etag ||
                    request.if_range == validators.last_modified;
  // Ranges are honoured only when If-Range is absent or equals the ETag or the Last-Modified
  // value.
  const bool ranges = !request.ranges.Empty() && manner != Manner::kIgnore && same;
  if (ranges && request.ranges.from) {
    // On a 10-byte body, a start of 10 gives 416 with a Content-Range that names only the length,
    // while a start of 3 gives bytes 3-9.
    if (*request.ranges.from >= body.size()) {
      answer.head.status = kHttpRangeNotSatisfiable;
      answer.head.content_range = HttpContentRange{std::nullopt, body.size()};
      return answer;
    }
    spans = {ByteSpan{*request.ranges.from, body.size() - 1}};
  }
  // kSingle turns several spans into a whole 200, and kIgnore does so for any range.
  if (!ranges || (spans.size() > 1 && manner == Manner::kSingle)) {
    answer.head.status = 200;
    answer.body = body;
    return answer;
  }
  Answer parts = Parts(spans);
  // Parts starts from a fresh Answer, so the validators and date are set again.
  parts.head.validators = validators;
  parts.head.date = date;
  return parts;
}

// A 206 of `spans`: one as it is, several as multipart/byteranges.
ScriptedHttp::Answer ScriptedHttp::Parts(const std::vector<ByteSpan>& spans) const {
  Answer answer;
  answer.head.status = kHttpPartialContent;
  // Example: span 2-4 of a 10-byte body gives "bytes 2-4/10".
  auto range = [&](const ByteSpan& span) {
    return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
           std::to_string(body.size());
  };
  if (spans.size() == 1) {
    // The single span's header is parsed from its text rather than built field by field.
    answer.head.content_range = ParseContentRange(range(spans[0]));
    answer.body = body.substr(spans[0].first, spans[0].Size());
    return answer;
  }
  answer.head.content_type = "multipart/byteranges; boundary=XyZ";
  for (const ByteSpan& span : spans)
    answer.body += "\r\n--XyZ\r\nContent-Range: " + range(span) + "\r\n\r\n" +
                   body.substr(span.first, span.Size());
  // Each part starts with CRLF, the boundary line and its own Content-Range; the final boundary
  // ends with "--".
  answer.body += "\r\n--XyZ--\r\n";
  return answer;
}

}  // namespace qd::testing
