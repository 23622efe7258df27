/*
 * Converts text between UTF-8, UTF-16 and the system's ANSI code page, and turns Win32 error codes
 * into the tool's error numbers and messages. Each conversion first measures the output with a
 * null buffer, then converts into a buffer of exactly that size. ANSI conversions always pass
 * through UTF-16. ThrowWin32Error joins the error mapping and the system's text into one RunError.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>

#include "platform/run_error.h"

namespace qd::win32 {
namespace {

std::wstring ToWide(UINT code_page, const std::string& text) {
  if (text.empty()) return {};
  // The explicit length means no terminating NUL is counted and embedded NULs are converted. For
  // example, the 2-byte UTF-8 "é" measures 1 wide character.
  int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
  // A failed measure returns 0, so the result is then empty rather than an error.
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (length > 0)
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

std::string FromWide(UINT code_page, const wchar_t* wide, size_t size) {
  if (size == 0) return {};
  int length = WideCharToMultiByte(code_page, 0, wide, static_cast<int>(size), nullptr, 0,
                                   nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0)
    WideCharToMultiByte(code_page, 0, wide, static_cast<int>(size), text.data(), length, nullptr,
                        nullptr);
  return text;
}

}  // namespace

std::wstring Widen(const std::string& utf8) { return ToWide(CP_UTF8, utf8); }

std::string Narrow(const std::wstring& wide) { return FromWide(CP_UTF8, wide.data(), wide.size()); }

std::string Narrow(const wchar_t* wide, size_t length) { return FromWide(CP_UTF8, wide, length); }

std::string ToAnsi(const std::string& utf8) {
  // UTF-8 goes to UTF-16 first, then to the ANSI code page.
  std::wstring wide = Widen(utf8);
  return FromWide(CP_ACP, wide.data(), wide.size());
}

std::string FromAnsi(const std::string& ansi) { return Narrow(ToWide(CP_ACP, ansi)); }

std::string SystemMessage(uint32_t error) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer passed, hence &buffer. That allocation is released with LocalFree.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Narrow(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in CR LF, and sometimes a space, which are trimmed away here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // Codes without any system text still get a message that carries the number.
  if (text.empty()) text = "errore di sistema " + std::to_string(error);
  return text;
}

int ErrorNumberOf(uint32_t error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kErrFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return kErrPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_USER_MAPPED_FILE:
      return kErrPermission;
    case ERROR_NOT_READY:
    case ERROR_CRC:
    case ERROR_GEN_FAILURE:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_SECTOR_NOT_FOUND:
      return kErrDeviceIo;
    default:
      // Every code not listed above, including unknown ones, maps to kErrPathFileAccess.
      return kErrPathFileAccess;
  }
}

// For example, what "open" and path "C:\x" give "open C:\x: " followed by the system's text.
void ThrowWin32Error(uint32_t error, const std::string& what, const std::string& path) {
  throw RunError(ErrorNumberOf(error), what + " " + path + ": " + SystemMessage(error));
}

}  // namespace qd::win32
