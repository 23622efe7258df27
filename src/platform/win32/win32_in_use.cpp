#include "platform/win32/win32_in_use.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace qd {

InUseFinding Win32InUseCheck::Probe(const std::string& path, const std::function<bool()>& stopped) {
  InUseFinding finding;
  if (stopped && stopped()) {
    finding.kind = InUseFinding::Kind::kStopped;
    return finding;
  }
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return finding;
  }
  // A running image refuses writing with a sharing violation; a file open
  // elsewhere refuses sharing with one; a file marked read-only, or whose
  // rights forbid writing, could not be replaced either.
  switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      finding.kind = InUseFinding::Kind::kHeld;
      break;
    case ERROR_ACCESS_DENIED:
      finding.kind = InUseFinding::Kind::kNotWritable;
      break;
    default:
      break;
  }
  return finding;
}

}  // namespace qd
