// Asks the Windows in-use check about files, and holds files the way other
// programs hold them, for the check's cases under Wine.
//
// Input, one command per line, fields separated by a tab, paths in Windows
// form (UTF-8):
//   H <file>   opens the file for reading, sharing reading only, as a running
//              program holds its executable; kept until C
//   R <file>   the same, sharing reading, writing and deleting, as a reader
//              holds a file
//   C          closes every file held
//   P <file>   probes the file
// Output, one line per command:
//   H 0 (held) or H <GetLastError value>, for H and R alike; C
//   P <kind> <holders> <own> <description>, tab-separated: kind free, held,
//   not-writable, no-answer or stopped; the number of holders named; own 1
//   when every holder named is this process (0 otherwise, - with none).
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/win32/win32_in_use.h"
#include "platform/win32/win32_text.h"

namespace {

const char* KindName(qd::InUseFinding::Kind kind) {
  switch (kind) {
    case qd::InUseFinding::Kind::kFree: return "free";
    case qd::InUseFinding::Kind::kHeld: return "held";
    case qd::InUseFinding::Kind::kNotWritable: return "not-writable";
    case qd::InUseFinding::Kind::kNoAnswer: return "no-answer";
    case qd::InUseFinding::Kind::kStopped: return "stopped";
  }
  return "?";
}

}  // namespace

int main() {
  qd::Win32InUseCheck check;
  std::vector<HANDLE> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string command = line.substr(0, 1);
    const std::string path = line.size() > 2 ? line.substr(2) : "";
    if (command == "H" || command == "R") {
      const DWORD share = command == "H" ? FILE_SHARE_READ
                                         : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      HANDLE file = CreateFileW(qd::win32::Widen(path).c_str(), GENERIC_READ, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        std::cout << "H " << GetLastError() << std::endl;
        continue;
      }
      held.push_back(file);
      std::cout << "H 0" << std::endl;
    } else if (command == "C") {
      for (HANDLE file : held) CloseHandle(file);
      held.clear();
      std::cout << "C" << std::endl;
    } else if (command == "P") {
      const qd::InUseFinding finding = check.Probe(path);
      std::string own = "-";
      if (!finding.holders.empty()) {
        own = "1";
        for (const qd::InUseHolder& holder : finding.holders)
          if (holder.process_id != static_cast<int64_t>(GetCurrentProcessId())) own = "0";
      }
      std::cout << "P\t" << KindName(finding.kind) << "\t" << finding.holders.size() << "\t" << own
                << "\t" << qd::DescribeFinding(finding) << std::endl;
    }
  }
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
