#include "platform/win32/win32_version.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/win32/win32_text.h"

namespace qd {

std::optional<FixedFileVersion> Win32VersionInfo::Query(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> block(size + 1, 0);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return std::nullopt;
  void* record = nullptr;
  UINT length = 0;
  // A block whose root record cannot be found, or is too short, counts as
  // having no version rather than being read past its end.
  if (!VerQueryValueW(block.data(), L"\\", &record, &length) || record == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, record, sizeof fixed);
  // The same rule as the PE reader of the POSIX build: a record without its
  // signature is no version record.
  if (fixed.dwSignature != 0xFEEF04BD) return std::nullopt;
  FixedFileVersion version;
  version.block_size = size;
  version.file_version_ms = fixed.dwFileVersionMS;
  version.file_version_ls = fixed.dwFileVersionLS;
  return version;
}

}  // namespace qd
