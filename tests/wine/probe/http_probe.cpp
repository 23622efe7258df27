// Fetches URLs with this platform's HTTP backend: libcurl when built
// natively, WinINet when cross-built and run under Wine. The same cases go
// through both.
//
// Input, one case per line, tab-separated name=value fields:
//   url=<url>            what to fetch (required)
//   out=<path>           where the body goes (else it is only counted)
//   etag=<v> since=<v>   the validators of a conditional request
//   stop_after_ms=<n>    the sink asks to stop once n ms have passed
//   low_speed=<b>/<s>    the low-speed rule: b bytes a second over s seconds
//   average=<b>/<s>      the average-rate rule: b bytes a second, from s seconds on
//   cap=<n>              the body cap
// Output, one line per case, tab-separated name=value fields: status,
// announced (- when none), body (bytes written), etag, last_modified,
// stop_ms (from the moment the sink began to ask to stop to the end of the
// transfer, when it was to ask),
// error (number and description, last, when the transfer threw).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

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

class ProbeSink final : public qd::HttpSink {
 public:
  ProbeSink(const std::string& out, long stop_after_ms) {
    if (stop_after_ms >= 0) stop_at = Clock::now() + std::chrono::milliseconds(stop_after_ms);
    if (!out.empty()) out_.open(out, std::ios::binary | std::ios::trunc);
  }
  void Announced(uint64_t size) override { announced = std::to_string(size); }
  void Write(const char* data, size_t size) override {
    if (out_.is_open()) out_.write(data, static_cast<std::streamsize>(size));
    written += size;
  }
  bool Stopped() override { return stop_at && Clock::now() >= *stop_at; }

  std::string announced = "-";
  uint64_t written = 0;
  std::optional<Clock::time_point> stop_at;

 private:
  std::ofstream out_;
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
    if (!fields["cap"].empty()) limits.max_body_bytes = std::strtoull(fields["cap"].c_str(), nullptr, 10);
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
    ProbeSink sink(fields["out"], stop_after_ms);
    qd::HttpValidators if_changed{fields["etag"], fields["since"]};
    std::ostringstream answer;
    try {
      qd::HttpResponse response = http.Get(fields["url"], sink, if_changed);
      answer << "status=" << response.status << "\tbody=" << response.body_size
             << "\tetag=" << response.validators.etag
             << "\tlast_modified=" << response.validators.last_modified;
    } catch (const qd::RunError& error) {
      answer << "body=" << sink.written << "\terror=" << error.Number() << " "
             << error.Description();
    }
    std::string text = answer.str();
    std::cout << "announced=" << sink.announced;
    if (sink.stop_at)
      std::cout << "\tstop_ms="
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                         *sink.stop_at)
                       .count();
    std::cout << "\t" << text << "\n" << std::flush;
  }
  return 0;
}
