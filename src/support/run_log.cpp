#include "support/run_log.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {
constexpr char kDefaultLogName[] = "QdLuLir.LOG";
constexpr char kLogFailedMessage[] =
    "Impossibile scrivere il log di esecuzione: ";
}  // namespace

std::string FormatLogLine(const LocalTime& time, float seconds_since_midnight,
                          const std::string& message) {
  char clock_text[16];
  std::snprintf(clock_text, sizeof clock_text, "%02d:%02d:%02d", time.hour, time.minute,
                time.second);
  // "#0.000" of the single-precision value, then its last three characters:
  // the thousandths, rounded half away from zero as the format does. The
  // product is exact in a double (24 + 10 significant bits).
  double thousandths = std::round(static_cast<double>(seconds_since_midnight) * 1000.0);
  long long whole = static_cast<long long>(std::fabs(thousandths));
  char fraction[8];  // the compiler cannot rule out a sign
  std::snprintf(fraction, sizeof fraction, "%03lld", whole % 1000);
  return std::string(clock_text) + ":" + std::string(fraction) + " " + message;
}

std::string EscapeControls(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  char code[16];
  for (size_t i = 0; i < message.size();) {
    const std::optional<Utf8Char> sequence = DecodeUtf8At(message, i);
    if (!sequence) {
      // A byte that is no part of a well-formed character.
      std::snprintf(code, sizeof code, "<%02X>", static_cast<unsigned char>(message[i]));
      out += code;
      ++i;
      continue;
    }
    const char32_t c = sequence->code;
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(code, sizeof code, "<%02X>", static_cast<unsigned>(c));
      out += code;
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      // C1 controls (U+0085 ends a line for some readers) and the Unicode
      // line and paragraph separators.
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(message, i, sequence->length);
    }
    i += sequence->length;
  }
  return out;
}

std::string RunLog::LogFilePath() const {
  return settings_.PathLog + (settings_.FileLog.empty() ? kDefaultLogName : settings_.FileLog);
}

void RunLog::ScriviLog(const std::string& message) {
  if (failed_) return;
  LocalTime now = clock_.Now();
  float seconds = clock_.SecondsSinceMidnight();
  std::string path = LogFilePath();
  try {
    std::string line = FormatLogLine(now, seconds, EscapeControls(message)) + "\r\n";
    files_.Append(path, code_page_ != nullptr ? code_page_->ToSingleByte(line) : line);
  } catch (const RunError& error) {
    failed_ = true;
    if (on_failure_) on_failure_(kLogFailedMessage + path + "\r" + error.Description());
  }
}

}  // namespace qd
