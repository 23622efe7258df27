// The run log: one time-stamped line per step, one file per day.
#pragma once

#include <functional>
#include <string>

#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/settings.h"

namespace qd {

// Where the steps write their lines. The run uses RunLog; tests may collect.
// A file of the tool's own found to be something else (a link, a pipe, a
// folder, a file with other names): "<why> - <path>" follows.
inline constexpr char kLogMessoDaParte[] = "File messo da parte, non è un file ordinario: ";

class Log {
 public:
  virtual ~Log() = default;
  virtual void ScriviLog(const std::string& message) = 0;
};

// "HH:mm:ss:fff message": fff is the last three characters of the seconds
// since midnight (a 32-bit float) written with three decimals.
std::string FormatLogLine(const LocalTime& time, float seconds_since_midnight,
                          const std::string& message);

// The message as one line of valid UTF-8: every control character (C0,
// DEL, and the C1 controls U+0080..U+009F, U+0085 among them) and the line
// and paragraph separators U+2028 and U+2029 written as their code in angle
// brackets, "<0D>" for a carriage return, "<U+009B>" for a C1 control,
// "<U+2028>"; a byte that belongs to no well-formed UTF-8 character as its
// value, "<FF>". Angle brackets cannot occur in a Windows file name, so an
// escape never reads as part of a path. Names, paths and messages from
// outside the tool reach the log through it: none of them can start a line
// of its own, send a terminal an escape sequence or leave the file invalid.
std::string EscapeControls(const std::string& message);

// Who writes the log, for a log folder that others share.
struct LogWriter {
  std::string profile;   // the user's profile folder (USERPROFILE), Windows form
  std::string computer;  // COMPUTERNAME
  std::string user;      // USERNAME
};

// The log file's name within PathLog: FileLog (or "QdLuLir.LOG" while it is
// empty). When the file would lie outside the writer's profile (PATHLOGPERS
// on a share, say) it is a file of this workstation and user: the computer
// and the user join the name before its extension, so that each line of a
// shared folder can be told to who wrote it and a single workstation's lines
// keep their own form ("QdLuLir_20261214_PC-03_mario.LOG"). Characters a file
// name cannot hold become "_". Without a profile to compare with, the name
// stays as it is.
std::string LogFileName(const Settings& settings, const LogWriter& writer);

// Appends each line to PathLog + LogFileName, opening and closing the file
// per line, CR LF after it.
// The message goes through EscapeControls: one event, one line.
//
// A log that cannot be written is reported once through `on_failure` and
// then left alone: the run goes on without a log instead of failing the
// step that was logging.
//
// The file is text in the system's single-byte code page: `code_page` turns
// each line into it (none keeps the bytes as they are).
class RunLog final : public Log {
 public:
  using FailureHandler = std::function<void(const std::string& message)>;

  RunLog(Files& files, Clock& clock, const Settings& settings, FailureHandler on_failure = {},
         CodePage* code_page = nullptr, LogWriter writer = {})
      : files_(files),
        clock_(clock),
        settings_(settings),
        on_failure_(std::move(on_failure)),
        code_page_(code_page),
        writer_(std::move(writer)) {}

  void ScriviLog(const std::string& message) override;
  std::string LogFilePath() const;
  bool Failed() const { return failed_; }

 private:
  Files& files_;
  Clock& clock_;
  const Settings& settings_;
  FailureHandler on_failure_;
  CodePage* code_page_;
  LogWriter writer_;
  bool failed_ = false;
};

}  // namespace qd
