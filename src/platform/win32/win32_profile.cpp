/*
 * Reads and writes string values of an ini-style file through the Windows private profile calls,
 * widening every argument and narrowing what is read. GetString bounds the result by the caller's
 * `size`, which counts the terminating NUL.
 */
#include "platform/win32/win32_profile.h"

#include <windows.h>

#include <vector>

#include "platform/win32/win32_text.h"

namespace qd {

using win32::Narrow;
using win32::Widen;

std::string Win32Profile::GetString(const std::string& section, const std::string& key,
                                    const std::string& default_value, int size,
                                    const std::string& file) {
  // A zero or negative size asks nothing of the file and returns an empty string.
  if (size <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<size_t>(size), L'\0');
  DWORD copied = GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                          Widen(default_value).c_str(), buffer.data(),
                                          static_cast<DWORD>(size), Widen(file).c_str());
  // Clamping keeps the narrowed text within the size - 1 characters that fit before the NUL.
  if (copied >= static_cast<DWORD>(size)) copied = static_cast<DWORD>(size) - 1;
  return Narrow(buffer.data(), copied);
}

bool Win32Profile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file) {
  // WritePrivateProfileStringW returns nonzero on success.
  return WritePrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                    Widen(value).c_str(), Widen(file).c_str()) != 0;
}

}  // namespace qd
