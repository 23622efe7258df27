#include "platform/http.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdlib>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A decimal number of digits only that fits in 64 bits; else nothing.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A value that would end its header line and start another is refused.
std::string HeaderLine(const char* name, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw RunError(kErrTransfer, std::string("Valore non valido per l'intestazione ") + name);
  return std::string(name) + ": " + value;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", the one form a server
// may send) as year, month, day, hours, minutes and seconds, which compare
// in time order as they stand; nothing for any other text.
std::optional<std::array<uint64_t, 6>> FixDate(std::string_view text) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = Trimmed(text);
  // "Www, DD Mmm YYYY HH:MM:SS GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT" ||
      std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3)) == std::end(kDays))
    return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  const auto day = Number(text.substr(5, 2)), year = Number(text.substr(12, 4));
  const auto hours = Number(text.substr(17, 2)), minutes = Number(text.substr(20, 2)),
             seconds = Number(text.substr(23, 2));
  if (month == std::end(kMonths) || !day || !year || !hours || !minutes || !seconds ||
      *day < 1 || *day > 31 || *hours > 23 || *minutes > 59 || *seconds > 60)
    return std::nullopt;
  return std::array<uint64_t, 6>{*year, static_cast<uint64_t>(month - std::begin(kMonths)) + 1,
                                 *day, *hours, *minutes, *seconds};
}

}  // namespace

std::string IfRangeValidator(const HttpHead& head) {
  const HttpValidators& validators = head.validators;
  if (!validators.etag.empty()) return validators.etag.rfind("W/", 0) == 0 ? "" : validators.etag;
  // A date names one version only when the resource was not changed again
  // within its second: the answer came at least a second later.
  const auto modified = FixDate(validators.last_modified), date = FixDate(head.date);
  if (!modified || !date || !(*modified < *date)) return "";
  return validators.last_modified;
}

std::string HttpRanges::HeaderValue() const {
  if (suffix != 0) return "bytes=-" + std::to_string(suffix);
  if (from) return "bytes=" + std::to_string(*from) + "-";
  std::string value;
  for (const ByteSpan& span : spans)
    value += (value.empty() ? "bytes=" : ",") + std::to_string(span.first) + "-" +
             std::to_string(span.last);
  return value;
}

std::vector<std::string> RequestHeaders(const HttpRequest& request) {
  std::vector<std::string> lines;
  // The conditions go out as the server wrote its validators: an ETag is
  // compared as it stands, and a date is best echoed rather than re-parsed.
  if (!request.if_changed.etag.empty())
    lines.push_back(HeaderLine("If-None-Match", request.if_changed.etag));
  if (!request.if_changed.last_modified.empty())
    lines.push_back(HeaderLine("If-Modified-Since", request.if_changed.last_modified));
  if (!request.ranges.Empty()) {
    lines.push_back(HeaderLine("Range", request.ranges.HeaderValue()));
    if (!request.if_range.empty()) lines.push_back(HeaderLine("If-Range", request.if_range));
    // Offsets count in the stored file, never in an encoding of it.
    lines.push_back(HeaderLine("Accept-Encoding", "identity"));
  }
  return lines;
}

std::optional<HttpContentRange> ParseContentRange(std::string_view value) {
  value = Trimmed(value);
  if (value.size() < 6 || !EqualsIgnoreCase(value.substr(0, 5), "bytes") ||
      (value[5] != ' ' && value[5] != '\t'))
    return std::nullopt;
  value = Trimmed(value.substr(5));
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash), total = value.substr(slash + 1);
  HttpContentRange parsed;
  if (total != "*") {
    parsed.total = Number(total);
    if (!parsed.total) return std::nullopt;
  }
  if (range == "*") {
    if (!parsed.total) return std::nullopt;  // "*/*" says nothing
    return parsed;
  }
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = Number(range.substr(0, dash)), last = Number(range.substr(dash + 1));
  if (!first || !last || *last < *first || (parsed.total && *last >= *parsed.total))
    return std::nullopt;
  parsed.span = ByteSpan{*first, *last};
  return parsed;
}

std::optional<std::string> ByteRangesBoundary(std::string_view content_type) {
  size_t at = content_type.find(';');
  if (!EqualsIgnoreCase(Trimmed(content_type.substr(0, at)), "multipart/byteranges"))
    return std::nullopt;
  // The parameters, name=value or name="value", separated by semicolons.
  while (at != std::string_view::npos && at < content_type.size()) {
    const size_t equals = content_type.find('=', at + 1);
    if (equals == std::string_view::npos) break;
    const std::string_view name = Trimmed(content_type.substr(at + 1, equals - at - 1));
    size_t begin = content_type.find_first_not_of(" \t", equals + 1);
    if (begin == std::string_view::npos) begin = content_type.size();
    std::string_view value;
    if (begin < content_type.size() && content_type[begin] == '"') {
      const size_t close = content_type.find('"', begin + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = content_type.substr(begin + 1, close - begin - 1);
      at = content_type.find(';', close);
    } else {
      at = content_type.find(';', begin);
      value = Trimmed(content_type.substr(begin, at == std::string_view::npos ? at : at - begin));
    }
    if (EqualsIgnoreCase(name, "boundary")) {
      if (value.empty() || value.size() > 70) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

PartialBody::PartialBody(const HttpHead& head, HttpPartSink& parts) : parts_(parts) {
  if (head.status != kHttpPartialContent)
    Fault("stato " + std::to_string(head.status) + " invece di 206");
  if (const auto boundary = ByteRangesBoundary(head.content_type)) {
    multipart_ = true;
    delimiter_ = "\r\n--" + *boundary;
    // The first delimiter may open the body: read it as if a line ended
    // just before.
    state_ = State::kPreamble;
    held_ = "\r\n";
    return;
  }
  if (!head.content_range || !head.content_range->span)
    Fault("senza Content-Range e non multipart/byteranges");
  BeginPart(*head.content_range);
}

void PartialBody::Fault(const std::string& what) {
  throw RunError(kErrTransfer, "Risposta parziale non valida: " + what);
}

void PartialBody::Write(const char* data, size_t size) {
  while (size > 0) {
    if (state_ == State::kEpilogue) return;
    if (state_ != State::kData) {
      Step(*data++);
      --size;
      continue;
    }
    // A part's bytes go through as they come, in as large pieces.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining_, size));
    parts_.Write(data, piece);
    data += piece;
    size -= piece;
    remaining_ -= piece;
    if (remaining_ == 0) state_ = multipart_ ? State::kDelimiter : State::kDone;
  }
}

// One byte outside a part's data. Kept as one switch: each state's rule for
// the next byte stands beside the others', as the format's grammar reads.
void PartialBody::Step(char c) {
  constexpr size_t kMaxLine = 1024;
  switch (state_) {
    case State::kPreamble:
      if (++preamble_ > kMaxHeaderBytes) Fault("nessun delimitatore all'inizio");
      held_ += c;
      if (held_.size() > delimiter_.size()) held_.erase(0, held_.size() - delimiter_.size());
      if (held_ == delimiter_) AfterDelimiter();
      return;
    case State::kDelimiter:
      // The data ends exactly where its Content-Range says: the delimiter
      // follows at once.
      if (c != delimiter_[held_.size()]) Fault("parte più lunga del suo Content-Range");
      held_ += c;
      if (held_ == delimiter_) AfterDelimiter();
      return;
    case State::kAfterDelimiter:
      // "--" closes the body; else blanks may pad the line before its end.
      held_ += c;
      if (held_ == "--") {
        if (part_count_ == 0) Fault("nessuna parte");
        state_ = State::kEpilogue;
      } else if (held_.size() >= 2 && held_.compare(held_.size() - 2, 2, "\r\n") == 0) {
        if (!Trimmed(std::string_view(held_).substr(0, held_.size() - 2)).empty())
          Fault("testo dopo il delimitatore");
        state_ = State::kHeaders;
        held_.clear();
      } else if (held_.size() > kMaxLine) {
        Fault("riga del delimitatore troppo lunga");
      }
      return;
    case State::kHeaders:
      held_ += c;
      if (held_.size() > kMaxHeaderBytes) Fault("intestazioni di una parte troppo lunghe");
      if (held_ == "\r\n" ||
          (held_.size() >= 4 && held_.compare(held_.size() - 4, 4, "\r\n\r\n") == 0))
        EndHeaders();
      return;
    case State::kDone:
      Fault("più byte di quanti ne dica Content-Range");
    case State::kData:
    case State::kEpilogue:
      return;
  }
}

void PartialBody::AfterDelimiter() {
  state_ = State::kAfterDelimiter;
  held_.clear();
}

void PartialBody::EndHeaders() {
  std::optional<HttpContentRange> range;
  size_t begin = 0;
  for (size_t end; (end = held_.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    const std::string_view line = std::string_view(held_).substr(begin, end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoreCase(Trimmed(line.substr(0, colon)), "Content-Range")) {
      range = ParseContentRange(line.substr(colon + 1));
      if (!range || !range->span) Fault("Content-Range di una parte non leggibile");
    }
  }
  if (!range) Fault("una parte senza Content-Range");
  held_.clear();
  BeginPart(*range);
}

void PartialBody::BeginPart(const HttpContentRange& range) {
  if (part_count_ > 0 && range.total != total_) Fault("parti di risorse di dimensioni diverse");
  total_ = range.total;
  ++part_count_;
  remaining_ = range.span->Size();
  state_ = State::kData;
  parts_.Part(*range.span, range.total);
}

void PartialBody::Finish() {
  if (state_ == State::kData)
    Fault("parte incompleta: mancano " + std::to_string(remaining_) + " byte");
  if (state_ != (multipart_ ? State::kEpilogue : State::kDone))
    Fault("manca il delimitatore finale");
}

namespace {

// `limit` lowered to the decimal number in `text` when it is a smaller
// positive one; anything else leaves it.
template <typename Number>
void Lower(const char* text, Number& limit) {
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end == '\0' && value > 0 && value < static_cast<unsigned long long>(limit))
    limit = static_cast<Number>(value);
}

}  // namespace

HttpLimits BuildHttpLimits(const char* cap_text, const char* low_speed_text,
                           const char* average_text) {
  HttpLimits limits;
  Lower(cap_text, limits.max_body_bytes);
  Lower(low_speed_text, limits.low_speed_seconds);
  Lower(average_text, limits.average_after_seconds);
  return limits;
}

bool LowSpeedWatch::TooSlow(uint64_t elapsed_ms, uint64_t received) {
  const uint64_t window_ms = static_cast<uint64_t>(limits_.low_speed_seconds) * 1000;
  if (elapsed_ms >= samples_.back().ms + 250) samples_.push_back(Sample{elapsed_ms, received});
  // Keep one sample at least a window old, and everything after it.
  while (samples_.size() > 1 && elapsed_ms - samples_[1].ms >= window_ms) samples_.pop_front();
  const Sample& start = samples_.front();
  if (elapsed_ms - start.ms < window_ms) return false;
  // Bytes per second over the time since that sample, which is at least a window.
  const uint64_t moved = received - start.bytes;
  return moved * 1000 < limits_.low_speed_bytes * (elapsed_ms - start.ms);
}

std::string LowSpeedWatch::Reason() const {
  return "meno di " + std::to_string(limits_.low_speed_bytes) + " byte al secondo per " +
         std::to_string(limits_.low_speed_seconds) + " secondi";
}

bool AverageRateWatch::TooSlow(uint64_t elapsed_ms, uint64_t received) {
  if (received > 0 && !first_byte_ms_) first_byte_ms_ = elapsed_ms;
  if (elapsed_ms < static_cast<uint64_t>(limits_.average_after_seconds) * 1000) return false;
  if (!first_byte_ms_) return true;
  return received * 1000 < limits_.min_average_bytes * (elapsed_ms - *first_byte_ms_);
}

std::string AverageRateWatch::Reason() const {
  return "meno di " + std::to_string(limits_.min_average_bytes) +
         " byte al secondo in media dal primo byte, dopo " +
         std::to_string(limits_.average_after_seconds) + " secondi";
}

std::string TransferWatch::Broken(uint64_t elapsed_ms, uint64_t received) {
  // Both are told every look: the average counts from the first byte seen.
  const bool low_speed = low_speed_.TooSlow(elapsed_ms, received);
  const bool average = average_.TooSlow(elapsed_ms, received);
  if (low_speed) return low_speed_.Reason();
  if (average) return average_.Reason();
  return "";
}

std::string TransferFailed(const std::string& url, const std::string& reason) {
  return kTrasferimentoNonRiuscito + url + ": " + reason;
}

std::string TransferStopped(const std::string& url) {
  return kTrasferimentoFermato + std::string(" da ") + url;
}

std::string AnnouncedTooLarge(uint64_t announced, uint64_t cap) {
  return "il server annuncia " + std::to_string(announced) + " byte, oltre il limite di " +
         std::to_string(cap) + " byte";
}

std::string GrewTooLarge(uint64_t cap) {
  return "il contenuto supera il limite di " + std::to_string(cap) + " byte";
}

std::string ProxyAsksForAuthentication(const std::string& proxy,
                                       const std::vector<std::string>& methods,
                                       const std::string& credentials) {
  std::string offered;
  for (const std::string& method : methods) offered += (offered.empty() ? "" : ", ") + method;
  return "il proxy " + (proxy.empty() ? std::string("(non noto)") : proxy) +
         " chiede l'autenticazione (stato 407); metodi offerti: " +
         (offered.empty() ? "nessuno" : offered) + "; " + credentials;
}

std::string ProxyUnreachable(const std::string& proxy, const std::string& reason) {
  return "proxy " + proxy + " non raggiungibile: " + reason;
}

}  // namespace qd
