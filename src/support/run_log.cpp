#include "support/run_log.h"

#include <cmath>
#include <cstdio>

#include "platform/run_error.h"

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
  char fraction[4];
  std::snprintf(fraction, sizeof fraction, "%03lld", whole % 1000);
  return std::string(clock_text) + ":" + std::string(fraction) + " " + message;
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
    std::string line = FormatLogLine(now, seconds, message) + "\r\n";
    files_.Append(path, code_page_ != nullptr ? code_page_->ToSingleByte(line) : line);
  } catch (const RunError& error) {
    failed_ = true;
    if (on_failure_) on_failure_(kLogFailedMessage + path + "\r" + error.Description());
  }
}

}  // namespace qd
