// Text and error helpers shared by the Win32 backends. Inside the tool texts
// are UTF-8; every system call takes and gives UTF-16, converted here.
#pragma once

#include <cstdint>
#include <string>

namespace qd::win32 {

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD; embedded NULs are kept.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
std::string Narrow(const wchar_t* wide, size_t length);

// UTF-8 <-> the system's single-byte (ANSI) code page. Characters the code
// page lacks become its default character ("?").
std::string ToAnsi(const std::string& utf8);
std::string FromAnsi(const std::string& ansi);

// The system's own text for an error code, without the trailing line break.
std::string SystemMessage(uint32_t error);

// The tool's error number for a Win32 error code (53 file not found, 76 path
// not found, 70 permission denied or in use, 57 device I/O, else 75).
int ErrorNumberOf(uint32_t error);

// Throws RunError for `error` (a GetLastError value): "<what> <path>: <system text>".
[[noreturn]] void ThrowWin32Error(uint32_t error, const std::string& what,
                                  const std::string& path);

}  // namespace qd::win32
