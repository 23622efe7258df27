// Fetches URLs with this platform's HTTP backend: libcurl when built
// natively, WinINet when cross-built and run under Wine. The same cases go
// through both.
//
// Input, one case per line, tab-separated name=value fields:
//   url=<url>            what to fetch (required)
//   out=<path>           where the body goes (else it is only counted)
//   etag=<v> since=<v>   the validators of a conditional request
//   range=<set>          a range request: "-N" or "a-b,c-d,..." (after "bytes=")
//   if_range=<v>         its If-Range
//   stop_after_ms=<n>    the sink asks to stop once n ms have passed
//   write_ms=<n>         the sink takes n ms over each piece (a slow disk)
//   low_speed=<b>/<s>    the low-speed rule: b bytes a second over s seconds
//   average=<b>/<s>      the average-rate rule: b bytes a second, from s seconds on
//   cap=<n>              the body cap
// Output, one line per case, tab-separated name=value fields: announced (-
// when none), stop_ms (from the moment the sink began to ask to stop to the
// end of the transfer, when it was to ask), headed (status, type and
// Content-Range of the head the sink was told), status, body (bytes
// received), etag, last_modified, range (first-last/total, */total or -),
// parts (of a 206: first-last/total of each), error (number and
// description, last, when the transfer threw). A 206's parts go to `out`
// one after the other, any other body as it came.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/run_error.h"
#ifdef _WIN32
#include "platform/win32/win32_http.h"
#else
#include "platform/posix/curl_http.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) {
    size_t equals = field.find('=');
    if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return fields;
}

// "<b>/<s>" into its two numbers.
bool Pair(const std::string& text, uint64_t& first, uint64_t& second) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  first = std::strtoull(text.c_str(), nullptr, 10);
  second = std::strtoull(text.c_str() + slash + 1, nullptr, 10);
  return true;
}

std::string Text(const std::optional<qd::HttpContentRange>& range) {
  if (!range) return "-";
  std::string text = range->span ? std::to_string(range->span->first) + "-" +
                                       std::to_string(range->span->last)
                                 : "*";
  return text + "/" + (range->total ? std::to_string(*range->total) : "*");
}

qd::HttpRanges Ranges(const std::string& text) {
  qd::HttpRanges ranges;
  if (text.empty()) return ranges;
  if (text[0] == '-') {
    ranges.suffix = std::strtoull(text.c_str() + 1, nullptr, 10);
    return ranges;
  }
  std::istringstream in(text);
  std::string span;
  while (std::getline(in, span, ',')) {
    const size_t dash = span.find('-');
    ranges.spans.push_back({std::strtoull(span.c_str(), nullptr, 10),
                            std::strtoull(span.c_str() + dash + 1, nullptr, 10)});
  }
  return ranges;
}

// The bytes that arrive, into `out`.
class Output {
 public:
  explicit Output(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::binary | std::ios::trunc);
  }
  void Write(const char* data, size_t size) {
    if (out_.is_open()) out_.write(data, static_cast<std::streamsize>(size));
  }

 private:
  std::ofstream out_;
};

// A 206's parts, one after the other, and their list.
class PartList final : public qd::HttpPartSink {
 public:
  explicit PartList(Output& out) : out_(out) {}
  void Part(const qd::ByteSpan& span, std::optional<uint64_t> total) override {
    list += (list.empty() ? "" : ",") + Text(qd::HttpContentRange{span, total});
  }
  void Write(const char* data, size_t size) override { out_.Write(data, size); }
  std::string list;

 private:
  Output& out_;
};

// The body, a 206's through PartialBody; what the transfer told the sink.
struct ProbeSink final : qd::HttpSink {
  ProbeSink(const std::string& path, long stop_after_ms, long write_ms)
      : out(path), parts(out), write_ms(write_ms) {
    if (stop_after_ms >= 0) stop_at = Clock::now() + std::chrono::milliseconds(stop_after_ms);
  }
  void Headed(const qd::HttpHead& head) override {
    headed = std::to_string(head.status) + "," + head.content_type + "," +
             Text(head.content_range);
    if (head.status == qd::kHttpPartialContent)
      partial = std::make_unique<qd::PartialBody>(head, parts);
  }
  void Announced(uint64_t size) override { announced = std::to_string(size); }
  void Write(const char* data, size_t size) override {
    if (write_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(write_ms));
    written += size;
    if (partial) {
      partial->Write(data, size);
    } else {
      out.Write(data, size);
    }
  }
  bool Stopped() override { return stop_at && Clock::now() >= *stop_at; }

  Output out;
  PartList parts;
  std::unique_ptr<qd::PartialBody> partial;
  std::string headed = "-";
  std::string announced = "-";
  uint64_t written = 0;
  long write_ms = 0;
  std::optional<Clock::time_point> stop_at;
};

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto fields = Fields(line);
    if (fields["url"].empty()) return 2;
    qd::HttpLimits limits;
    uint64_t a = 0, b = 0;
    if (Pair(fields["low_speed"], a, b)) {
      limits.low_speed_bytes = a;
      limits.low_speed_seconds = static_cast<int>(b);
    }
    if (Pair(fields["average"], a, b)) {
      limits.min_average_bytes = a;
      limits.average_after_seconds = static_cast<int>(b);
    }
    if (!fields["cap"].empty())
      limits.max_body_bytes = std::strtoull(fields["cap"].c_str(), nullptr, 10);
#ifdef _WIN32
    qd::Win32HttpOptions options;
    options.limits = limits;
    qd::Win32Http http(options);
#else
    qd::CurlHttpOptions options;
    options.limits = limits;
    qd::CurlHttp http(options);
#endif
    const long stop_after_ms =
        fields.count("stop_after_ms") ? std::atol(fields["stop_after_ms"].c_str()) : -1;
    ProbeSink sink(fields["out"], stop_after_ms, std::atol(fields["write_ms"].c_str()));
    qd::HttpRequest request{fields["url"], {fields["etag"], fields["since"]},
                            Ranges(fields["range"]), fields["if_range"]};
    std::ostringstream answer;
    try {
      qd::HttpResponse response = http.Fetch(request, sink);
      if (sink.partial) sink.partial->Finish();
      answer << "status=" << response.status << "\tbody=" << response.body_size
             << "\tetag=" << response.validators.etag
             << "\tlast_modified=" << response.validators.last_modified
             << "\ttype=" << response.content_type << "\trange=" << Text(response.content_range)
             << "\tparts=" << sink.parts.list;
    } catch (const qd::RunError& error) {
      answer << "body=" << sink.written << "\terror=" << error.Number() << " "
             << error.Description();
    }
    std::cout << "announced=" << sink.announced << "\theaded=" << sink.headed;
    if (sink.stop_at)
      std::cout << "\tstop_ms="
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                         *sink.stop_at)
                       .count();
    std::cout << "\t" << answer.str() << "\n" << std::flush;
  }
  return 0;
}
