#include "platform/win32/win32_console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/console.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace win32 {
namespace {

// The program is a windowed one, so it has no standard output of its own
// unless the caller redirected it. Started from a console, it writes there.
void AttachParentConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  bool has_out = out != nullptr && out != INVALID_HANDLE_VALUE;
  bool has_err = err != nullptr && err != INVALID_HANDLE_VALUE;
  if (has_out && has_err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!has_out) std::freopen("CONOUT$", "w", stdout);
  if (!has_err) std::freopen("CONOUT$", "w", stderr);
}

// The console's handle behind `stream`, or nullptr when it goes elsewhere
// (a file, a pipe, nowhere).
HANDLE ConsoleOf(std::FILE* stream) {
  int descriptor = _fileno(stream);
  if (descriptor < 0) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

}  // namespace

void PrepareStandardStreams() {
  static const bool prepared = [] {
    AttachParentConsole();
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
  }();
  (void)prepared;
}

}  // namespace win32

void WriteUserText(std::FILE* stream, std::string_view utf8) {
  win32::PrepareStandardStreams();
  std::fflush(stream);
  if (HANDLE console = win32::ConsoleOf(stream)) {
    const std::wstring wide = win32::Widen(std::string(utf8));
    const wchar_t* at = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      // In pieces the console takes at once, never parting a surrogate pair.
      DWORD piece = left > 8192 ? 8192 : static_cast<DWORD>(left);
      if (piece < left && at[piece - 1] >= 0xD800 && at[piece - 1] <= 0xDBFF) --piece;
      DWORD written = 0;
      if (!WriteConsoleW(console, at, piece, &written, nullptr) || written == 0) break;
      at += written;
      left -= written;
    }
    return;
  }
  if (!utf8.empty()) std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

}  // namespace qd
