#include "platform/win32/win32_in_use.h"

#include <windows.h>
#include <restartmanager.h>

#include <vector>

#include "platform/win32/win32_text.h"

namespace qd {
namespace {

// The processes of this machine that the system's restart manager names as
// using the file; none when it cannot say (a holder on another workstation,
// a system without it).
std::vector<InUseHolder> LocalHolders(const std::wstring& path) {
  std::vector<InUseHolder> holders;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holders;
  LPCWSTR files[] = {path.c_str()};
  if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> found;
    UINT needed = 0;
    DWORD status = ERROR_MORE_DATA;
    // The list may grow between the two asks; a few tries are enough.
    for (int attempt = 0; attempt < 3 && status == ERROR_MORE_DATA; ++attempt) {
      UINT room = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      status = RmGetList(session, &needed, &room, found.empty() ? nullptr : found.data(), &reasons);
      if (status == ERROR_SUCCESS) found.resize(room);
      if (status == ERROR_MORE_DATA) found.resize(needed);
    }
    if (status == ERROR_SUCCESS)
      for (const RM_PROCESS_INFO& process : found)
        holders.push_back({InUseHolder::Kind::kProcess,
                           static_cast<int64_t>(process.Process.dwProcessId),
                           win32::Narrow(process.strAppName), ""});
  }
  RmEndSession(session);
  return holders;
}

}  // namespace

InUseFinding Win32InUseCheck::Probe(const std::string& path, const std::function<bool()>& stopped) {
  InUseFinding finding;
  if (stopped && stopped()) {
    finding.kind = InUseFinding::Kind::kStopped;
    return finding;
  }
  const std::wstring wide = win32::Widen(path);
  HANDLE file = CreateFileW(wide.c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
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
      finding.holders = LocalHolders(wide);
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
