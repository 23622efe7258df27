#include "platform/win32/win32_in_use.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace qd {

bool Win32InUseCheck::InUse(const std::string& path) {
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  // A running image refuses writing with a sharing violation; a file open
  // elsewhere refuses sharing with one; a file marked read-only, or whose
  // rights forbid writing, could not be replaced either.
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

}  // namespace qd
