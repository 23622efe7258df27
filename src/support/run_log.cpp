#include "support/run_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

namespace {

// `path` with "/" read as "\\", "." and ".." folded away and letters in
// capitals, for comparing where two paths lie; each part ends with "\\".
std::string Comparable(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::string prefix;
  const std::string text = UCase(path);
  size_t i = 0;
  // A share's two leading backslashes stay; ".." never folds the drive or
  // the server away.
  if (text.size() >= 2 && (text[0] == '\\' || text[0] == '/') &&
      (text[1] == '\\' || text[1] == '/')) {
    prefix = "\\\\";
    i = 2;
  }
  for (; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\\';
    if (c != '\\' && c != '/') {
      part += c;
      continue;
    }
    if (part == "..") {
      if (parts.size() > 1) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  std::string out = prefix;
  for (const std::string& each : parts) out += each + "\\";
  return out;
}

// `text` as a part of a file name: what a Windows file name cannot hold,
// controls and blanks become "_".
std::string NamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    out += (c < 0x20 || c == 0x7F || c == ' ' || std::strchr("\\/:*?\"<>|", c) != nullptr)
               ? '_'
               : static_cast<char>(c);
  return out.empty() ? "_" : out;
}

}  // namespace

std::string LogFileName(const Settings& settings, const LogWriter& writer) {
  std::string name = settings.FileLog.empty() ? kDefaultLogName : settings.FileLog;
  if (writer.profile.empty()) return name;
  // Where the file lies: the folder part of PathLog + name (PathLog may
  // lack its final backslash, and then its last part begins the name).
  const std::string folder = Comparable(settings.PathLog + name + "\\..");
  const std::string profile = Comparable(writer.profile);
  if (folder.compare(0, profile.size(), profile) == 0) return name;
  std::string own = "_";
  own += NamePart(writer.computer);
  own += '_';
  own += NamePart(writer.user);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name + own : name.substr(0, dot) + own + name.substr(dot);
}

std::string RunLog::LogFilePath() const {
  return settings_.PathLog + LogFileName(settings_, writer_);
}

void RunLog::ScriviLog(const std::string& message) {
  if (failed_) return;
  LocalTime now = clock_.Now();
  float seconds = clock_.SecondsSinceMidnight();
  std::string path = LogFilePath();
  try {
    std::string line = FormatLogLine(now, seconds, EscapeControls(message)) + "\r\n";
    std::string aside;
    std::unique_ptr<OwnFile> file;
    try {
      file = files_.OpenOwn(path, OwnOpen::kAppend);
    } catch (const NotOwnFile& refused) {
      // Never written through: the entry goes, and a log of the run's own
      // begins in its place, saying so.
      files_.Delete(path);
      file = files_.OpenOwn(path, OwnOpen::kAppend);
      aside = FormatLogLine(now, seconds, EscapeControls(kLogMessoDaParte + refused.Why() +
                                                         " - " + path)) +
              "\r\n";
    }
    line = aside + line;
    file->Append(code_page_ != nullptr ? code_page_->ToSingleByte(line) : line);
  } catch (const RunError& error) {
    failed_ = true;
    if (on_failure_) on_failure_(kLogFailedMessage + path + "\r" + error.Description());
  }
}

}  // namespace qd
