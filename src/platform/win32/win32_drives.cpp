#include "platform/win32/win32_drives.h"

#include <windows.h>

#include <cctype>

#include "platform/win32/win32_text.h"

namespace qd {

using win32::Narrow;
using win32::Widen;

std::string Win32Drives::LogicalDriveStrings() {
  // The list can grow between asking for its size and reading it (a drive
  // mounted meanwhile): it is read again into the larger buffer, never taken
  // for an empty list, which would end the search before it began.
  std::wstring buffer(GetLogicalDriveStringsW(0, nullptr) + 1, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    // `length` leaves out the final NUL of the list; keep it.
    if (length < buffer.size()) return Narrow(buffer.data(), length) + '\0';
    buffer.assign(length + 1, L'\0');
  }
  return {};
}

int Win32Drives::DriveTypeOf(const std::string& root) {
  return static_cast<int>(GetDriveTypeW(Widen(root).c_str()));
}

std::vector<std::string> Win32Drives::DriveListEntries() {
  std::vector<std::string> entries;
  std::string list = LogicalDriveStrings();
  size_t at = 0;
  while (at < list.size() && list[at] != '\0') {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    std::string root = list.substr(at, end - at);
    at = end + 1;
    if (root.size() < 2 || root[1] != ':') continue;
    std::string entry(1, static_cast<char>(std::tolower(static_cast<unsigned char>(root[0]))));
    entry += ':';
    int type = DriveTypeOf(root);
    if (type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK) {
      wchar_t label[MAX_PATH + 1] = {};
      if (GetVolumeInformationW(Widen(root).c_str(), label, MAX_PATH + 1, nullptr, nullptr,
                                nullptr, nullptr, 0) &&
          label[0] != L'\0')
        entry += " [" + Narrow(label, wcslen(label)) + "]";
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace qd
