/*
 * Gives the program its command line, environment variables, executable location and local time on
 * Windows. CommandLine re-splits the raw wide command line with CommandLineToArgvW to find the
 * "--" words that are not in arguments_. It then hands the raw line and those words to
 * CommandTail, which cuts off the program name and those words and leaves the rest's quoting
 * untouched. ExecutableFolder and ExecutableName both start from ModulePath. EndProcess flushes C
 * streams before ExitProcess.
 */
#include "platform/win32/win32_process.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::Narrow;
using win32::Widen;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The full path of the running executable.
std::string ModulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns the whole buffer size when the path was cut short, so a length
    // equal to the size doubles the buffer and asks again. Zero is a failure and yields an empty
    // path.
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return Narrow(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string CommandTail(const std::string& command_line, const std::vector<std::string>& options) {
  size_t at = 0;
  // A leading quote makes the program name run to the closing quote, or to the end of the line if
  // there is none. For `"C:\a b\x.exe" --v y`, `at` lands just after the second quote.
  if (at < command_line.size() && command_line[at] == '"') {
    size_t close = command_line.find('"', at + 1);
    at = close == std::string::npos ? command_line.size() : close + 1;
  }
  while (at < command_line.size() && !IsBlank(command_line[at])) ++at;
  while (at < command_line.size() && IsBlank(command_line[at])) ++at;
  std::string tail = command_line.substr(at);

  // Take out each option word (delimited by blanks) with the blanks before it.
  std::string kept;
  size_t i = 0;
  while (i < tail.size()) {
    size_t blanks = i;
    while (i < tail.size() && IsBlank(tail[i])) ++i;
    size_t start = i;
    bool quoted = false;
    // Blanks inside quotes stay in the word, so `"a b"` is one word and is compared with its
    // quotes.
    while (i < tail.size() && (quoted || !IsBlank(tail[i]))) {
      if (tail[i] == '"') quoted = !quoted;
      ++i;
    }
    std::string word = tail.substr(start, i - start);
    // Skipping here drops the word and the blanks before it. For tail ` --v y` with options
    // {"--v"}, kept becomes " y", and the trim below gives "y".
    if (std::find(options.begin(), options.end(), word) != options.end()) continue;
    kept += tail.substr(blanks, i - blanks);
  }
  size_t first = 0;
  while (first < kept.size() && IsBlank(kept[first])) ++first;
  return kept.substr(first);
}

std::string Win32Process::CommandLine() {
  // The options are the "--" words that main() took out of the arguments.
  std::vector<std::string> options;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv != nullptr) {
    // Index 0 is the program name. A "--" word that main() kept among the arguments is not an
    // option.
    for (int i = 1; i < count; ++i) {
      std::string word = Narrow(argv[i], wcslen(argv[i]));
      if (word.rfind("--", 0) == 0 &&
          std::find(arguments_.begin(), arguments_.end(), word) == arguments_.end())
        options.push_back(word);
    }
    LocalFree(argv);
  }
  const wchar_t* line = GetCommandLineW();
  return CommandTail(Narrow(line, wcslen(line)), options);
}

std::string Win32Process::Environment(const std::string& name) {
  std::wstring wide_name = Widen(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
    // An unset variable and an empty one both give an empty string.
    if (length == 0) return {};
    if (length < buffer.size()) return Narrow(buffer.data(), length);
    buffer.resize(length);  // too small: `length` counts the terminating NUL
  }
}

std::string Win32Process::ExecutableFolder() {
  std::string path = ModulePath();
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  std::string folder = path.substr(0, slash);
  // A drive root keeps its "\" ("C:\"); any other folder has none.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  return folder;
}

std::string Win32Process::ExecutableName() {
  std::string path = ModulePath();
  // With no separator, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  // `dot > 0` keeps a name whose only dot is its first character.
  if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "qdLuLir" : name;
}

void Win32Process::EndProcess(int status) {
  // Buffered C output is written out before the process ends.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

LocalTime Win32Clock::Now() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime time;
  time.year = now.wYear;
  time.month = now.wMonth;
  time.day = now.wDay;
  time.hour = now.wHour;
  time.minute = now.wMinute;
  time.second = now.wSecond;
  time.millisecond = now.wMilliseconds;
  return time;
}

float Win32Clock::SecondsSinceMidnight() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  // 13:05:07.250 gives 46800 + 300 + 7 + 0.25 = 47107.25.
  double seconds = now.wHour * 3600.0 + now.wMinute * 60.0 + now.wSecond +
                   now.wMilliseconds / 1000.0;
  return static_cast<float>(seconds);
}

}  // namespace qd
