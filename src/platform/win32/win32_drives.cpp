/*
 * Lists the machine's drives. ListedDriveStrings reads the system's list, retrying while it grows;
 * LogicalDriveStrings puts it in capitals, walks A to Z adding any root the list lacks that
 * GetDriveType still knows, and records those in note_; TakeListNote hands that note out once.
 * DriveListEntries splits the NUL-separated list into lower-case entries, with volume labels for
 * fixed, network and RAM drives only.
 */
#include "platform/win32/win32_drives.h"

#include <windows.h>

#include <cctype>
#include <string>

#include "platform/win32/win32_text.h"

namespace qd {

using win32::Narrow;
using win32::Widen;

std::string Win32Drives::ListedDriveStrings(std::string& said) {
  // The list can grow between asking for its size and reading it (a drive
  // mounted meanwhile): it is read again into the larger buffer.
  std::wstring buffer(GetLogicalDriveStringsW(0, nullptr) + 1, L'\0');
  // At most 8 reads; a list still too large after that is reported in `said` as one that keeps
  // growing.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Cleared first, so a 0 that comes with no error set reports "errore 0".
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      said = "GetLogicalDriveStringsW: 0, errore " + std::to_string(GetLastError());
      return {};
    }
    // `length` leaves out the final NUL of the list; keep it.
    if (length < buffer.size()) return Narrow(buffer.data(), length) + '\0';
    // A result as large as the buffer is the size needed, final NUL included.
    buffer.assign(length + 1, L'\0');
  }
  said = "GetLogicalDriveStringsW: elenco che cresce a ogni lettura";
  return {};
}

std::string Win32Drives::LogicalDriveStrings() {
  std::string said;
  std::string listed = ListedDriveStrings(said);
  // Capitals, so the search for "C:\" below finds a root whatever its case in the system's list.
  for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string list;
  std::string unlisted;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root{letter, ':', '\\'};
    if (listed.find(root) == std::string::npos) {
      // DRIVE_NO_ROOT_DIR: the letter has no drive, so it is neither listed nor noted.
      if (GetDriveTypeW(Widen(root).c_str()) == DRIVE_NO_ROOT_DIR) continue;
      unlisted += (unlisted.empty() ? "" : " ") + root;
    }
    list += root;
    list += '\0';
  }
  if (!unlisted.empty()) {
    // An empty `said` means the system's list was read but lacked these roots.
    if (said.empty()) said = "elenco del sistema senza di esse";
    note_ = "Unità non elencate dal sistema, trovate chiedendole una per una: " + unlisted + " (" +
            said + ")";
  }
  // The closing NUL ends the list in the system's form; with no drive at all the result is ""
  // instead.
  if (!list.empty()) list += '\0';
  return list;
}

std::string Win32Drives::TakeListNote() {
  std::string note;
  // The swap leaves note_ empty, so each note is given once.
  note.swap(note_);
  return note;
}

int Win32Drives::DriveTypeOf(const std::string& root) {
  return static_cast<int>(GetDriveTypeW(Widen(root).c_str()));
}

std::vector<std::string> Win32Drives::DriveListEntries() {
  std::vector<std::string> entries;
  std::string list = LogicalDriveStrings();
  size_t at = 0;
  // An empty string, the closing NUL, ends the walk.
  while (at < list.size() && list[at] != '\0') {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    std::string root = list.substr(at, end - at);
    at = end + 1;
    if (root.size() < 2 || root[1] != ':') continue;
    // "C:\" becomes "c:".
    std::string entry(1, static_cast<char>(std::tolower(static_cast<unsigned char>(root[0]))));
    entry += ':';
    int type = DriveTypeOf(root);
    // Removable and CD-ROM drives are not asked for a label, so no medium is touched.
    if (type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK) {
      wchar_t label[MAX_PATH + 1] = {};
      // A drive without a label, or one that does not answer, stays as "c:"; otherwise "c:
      // [DATI]".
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
