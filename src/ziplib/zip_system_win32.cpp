// Windows side of the unzip library's system layer: wide-character calls on
// full paths with the "\\?\" prefix (no length limit, no name rewriting),
// every folder on the way checked for reparse points (links, junctions)
// before anything is created or written in it.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "ziplib/zip_archive.h"
#include "ziplib/zip_system.h"

namespace qd::ziplib {
namespace {

// Converts in two passes: the first call returns the wide length needed, and the second fills a
// string of exactly that size. Empty input returns at once without calling the API.
std::wstring Widen(const std::string& text, UINT code_page) {
  if (text.empty()) return {};
  int length =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// Uses the same two-pass sizing as Widen. For any code page other than UTF-8, a character with no
// mapping becomes "?". The default character and the lossy flag are passed only in that case,
// because WideCharToMultiByte requires both to be null for CP_UTF8.
std::string Narrow(const std::wstring& text, UINT code_page) {
  if (text.empty()) return {};
  const bool utf8 = code_page == CP_UTF8;
  BOOL lossy = FALSE;
  int length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, utf8 ? nullptr : "?", utf8 ? nullptr : &lossy);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      utf8 ? nullptr : "?", utf8 ? nullptr : &lossy);
  return out;
}

// Reads the error code first, before any other call can replace it. The system allocates the
// message buffer, which is converted to UTF-8 and released with LocalFree. If no message exists,
// the text falls back to "error <code>". The result always has the form "<what>: <text>".
std::string LastErrorText(const std::string& what) {
  DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = buffer != nullptr ? Narrow(buffer, CP_UTF8) : "error " + std::to_string(code);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end with a line break and sometimes a space; these are trimmed so the text can
  // be embedded in a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return what + ": " + text;
}

// Accepts exactly one path component. It rejects empty, "." and "..", any slash, backslash or
// colon, and an embedded NUL. Names from callers are checked here before they are joined onto a
// folder path, so they can never climb out of that folder or name another drive.
bool PlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

// Unix seconds <-> FILETIME (100 ns since 1601).
constexpr int64_t kEpochDifference = 11644473600LL;
// The FILETIME count is in 100 ns units. Dividing by 10^7 gives whole seconds (the remainder is
// dropped), and subtracting kEpochDifference moves the origin from 1601 to 1970.
int64_t ToUnix(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<int64_t>(value.QuadPart / 10000000ULL) - kEpochDifference;
}
// The reverse of ToUnix, to whole-second precision. Worked example: Unix 0 becomes 11644473600 ×
// 10^7 = 116444736000000000 units.
FILETIME ToFileTime(int64_t seconds) {
  ULARGE_INTEGER value;
  value.QuadPart = static_cast<ULONGLONG>(seconds + kEpochDifference) * 10000000ULL;
  FILETIME out;
  out.dwLowDateTime = value.LowPart;
  out.dwHighDateTime = value.HighPart;
  return out;
}

// Owns the read handle and closes it when destroyed. The size is fixed when the archive is opened,
// and every read is checked against it.
class Win32Input : public ArchiveInput {
 public:
  Win32Input(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~Win32Input() override { CloseHandle(handle_); }
  uint64_t Size() const override { return size_; }
  // The range is checked up front as "length > size_ - offset", so offset + length is never
  // computed and cannot overflow. For example, with offset 10, length 5 and size 12, 5 > 2, so the
  // read is refused. Each ReadFile names its own position through OVERLAPPED instead of relying on
  // the file pointer.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
      OVERLAPPED at{};
      // Splits the 64-bit offset into the low and high DWORDs that OVERLAPPED expects.
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      // Each call is capped at 2^30 bytes so the count fits a DWORD. Longer reads simply loop.
      DWORD chunk = static_cast<DWORD>(length > (1u << 30) ? (1u << 30) : length);
      DWORD read = 0;
      // A read of zero bytes means the file ended early. It is treated as failure, because the
      // loop would otherwise never end.
      if (!ReadFile(handle_, out, chunk, &read, &at) || read == 0) return false;
      out += read;
      offset += read;
      length -= read;
    }
    return true;
  }

 private:
  HANDLE handle_;
  uint64_t size_;
};

// A new file under a unique temporary name, renamed over its final name by
// Commit, deleted when dropped before.
class Win32File : public OutputFile {
 public:
  // The handle is the freshly created temporary file. The folder is kept so that Commit can build
  // the final name beside it.
  Win32File(HANDLE handle, std::wstring folder, std::wstring temp_path)
      : handle_(handle), folder_(std::move(folder)), temp_path_(std::move(temp_path)) {}
  // Closes the handle only if Finish has not already done so. It deletes the temporary file unless
  // Commit succeeded, so an abandoned or failed extraction leaves nothing behind.
  ~Win32File() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!committed_) DeleteFileW(temp_path_.c_str());
  }
  // Loops because one WriteFile call handles at most the 2^30-byte chunk and may report fewer
  // bytes written than requested.
  bool Write(const void* data, size_t length, std::string* error) override {
    auto* in = static_cast<const char*>(data);
    while (length > 0) {
      DWORD chunk = static_cast<DWORD>(length > (1u << 30) ? (1u << 30) : length);
      DWORD written = 0;
      if (!WriteFile(handle_, in, chunk, &written, nullptr)) {
        *error = LastErrorText("cannot write");
        return false;
      }
      in += written;
      length -= written;
    }
    return true;
  }
  // An mtime of 0 leaves the times the system assigned. Otherwise both the access and last-write
  // times are set before closing. The handle is marked invalid whether or not the close succeeds,
  // so the destructor never closes it a second time.
  bool Finish(int64_t mtime, std::string* error) override {
    if (mtime != 0) {
      FILETIME time = ToFileTime(mtime);
      SetFileTime(handle_, nullptr, &time, &time);
    }
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    // A failed close is reported as a write failure, like a failed WriteFile.
    if (!ok) {
      *error = LastErrorText("cannot write");
      return false;
    }
    return true;
  }
  // The name is validated again here because it becomes part of a path. MOVEFILE_REPLACE_EXISTING
  // lets the rename replace an existing file of the same name. committed_ is set only after the
  // rename succeeds, so a failed Commit still lets the destructor delete the temporary file.
  bool Commit(const std::string& name, std::string* error) override {
    if (!PlainComponent(name)) {
      *error = "invalid file name";
      return false;
    }
    std::wstring target = folder_ + L"\\" + Widen(name, CP_UTF8);
    if (!MoveFileExW(temp_path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      *error = LastErrorText("cannot rename");
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  HANDLE handle_;
  std::wstring folder_;
  std::wstring temp_path_;
  bool committed_ = false;
};

// Any failure, not only a missing node, returns the default NodeInfo. The reparse-point test comes
// first: a junction also carries the directory attribute, and must be reported as a link rather
// than a folder.
NodeInfo StatPath(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  NodeInfo info;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return info;
  info.mtime = ToUnix(data.ftLastWriteTime);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = NodeKind::kLink;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = NodeKind::kFolder;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = NodeKind::kOther;
  } else {
    info.kind = NodeKind::kFile;
  }
  return info;
}

// A folder that OpenFolder has already walked and checked, held as its full extended path.
class Win32Folder : public OutputFolder {
 public:
  explicit Win32Folder(std::wstring path) : path_(std::move(path)) {}

  // An invalid name is never looked up. It is answered as kOther with mtime 0.
  NodeInfo Stat(const std::string& name) override {
    if (!PlainComponent(name)) return NodeInfo{NodeKind::kOther, 0};
    return StatPath(Child(name));
  }

  // The temporary name joins the process id with a process-wide atomic counter, so threads and
  // concurrent processes choose different names. CREATE_NEW refuses a name that already exists,
  // and the loop then tries the next number, up to 100 attempts. Any other error stops at once.
  // Share mode 0 keeps other openers out while the file is written.
  std::unique_ptr<OutputFile> NewFile(uint32_t, std::string* error) override {
    static std::atomic<uint64_t> counter{0};
    static const std::string pid = std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring temp = Child(".qdunzip-" + pid + "-" + std::to_string(counter++) + ".tmp");
      HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return std::make_unique<Win32File>(handle, path_, temp);
      if (GetLastError() != ERROR_FILE_EXISTS) {
        *error = LastErrorText("cannot create a file");
        return nullptr;
      }
    }
    *error = "cannot create a temporary file";
    return nullptr;
  }

 private:
  // Only validated names and the generated temporary names are passed here.
  std::wstring Child(const std::string& name) const { return path_ + L"\\" + Widen(name, CP_UTF8); }
  std::wstring path_;
};

class Win32Root : public OutputRoot {
 public:
  explicit Win32Root(std::wstring path) : path_(std::move(path)) {}

  // Walks the parts one level at a time from the root, validating each name and checking each
  // level before descending. A link, junction or file at any level therefore stops the walk before
  // anything is created below it. *unsafe separates refusals (bad name, link, non-folder) from
  // plain failures (a missing folder with create false, or a failed create).
  std::shared_ptr<OutputFolder> OpenFolder(const std::vector<std::string>& parts, bool create,
                                           bool* unsafe, std::string* error) override {
    *unsafe = false;
    std::wstring path = path_;
    for (const std::string& part : parts) {
      if (!PlainComponent(part)) {
        *unsafe = true;
        *error = "invalid folder name";
        return nullptr;
      }
      path += L"\\" + Widen(part, CP_UTF8);
      NodeInfo info = StatPath(path);
      if (info.kind == NodeKind::kMissing && create) {
        // ERROR_ALREADY_EXISTS is tolerated because another process may create the folder between
        // the stat and this call. The stat that follows then decides what it is.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          *error = LastErrorText("cannot create folder " + part);
          return nullptr;
        }
        // Re-checking after creation means that a link or file which appeared in the meantime is
        // still refused below.
        info = StatPath(path);
      }
      if (info.kind == NodeKind::kLink) {
        *unsafe = true;
        *error = "folder " + part + " is a link or junction";
        return nullptr;
      }
      // A node can be missing here only when create is false, and that case is a plain failure
      // rather than unsafe. Example: parts {"a","b"} where b is a regular file gives *unsafe true
      // and the error "b is not a folder".
      if (info.kind != NodeKind::kFolder) {
        *unsafe = info.kind != NodeKind::kMissing;
        *error = info.kind == NodeKind::kMissing ? "cannot open folder " + part
                                                 : part + " is not a folder";
        return nullptr;
      }
    }
    return std::make_shared<Win32Folder>(path);
  }

  // Reports the bytes available to this caller, which can be fewer than the disk's total free
  // space. If the query fails, it returns UINT64_MAX, so no space limit applies.
  uint64_t FreeSpace() override {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path_.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
    return available.QuadPart;
  }

 private:
  std::wstring path_;
};

// The full path with the "\\?\" prefix (or "\\?\UNC\" for a share).
std::wstring ExtendedPath(const std::string& native_path) {
  // A native path is taken to be in the ANSI code page, unlike the UTF-8 names inside archives.
  std::wstring wide = Widen(native_path, CP_ACP);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  // If GetFullPathNameW fails, the converted path is returned as is, without a prefix.
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  // The first call's length includes the terminator, while the second returns the length without
  // it. The resize therefore drops the terminator slot.
  length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(length);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  // A share path "\\server\share\x" becomes "\\?\UNC\server\share\x". A path that already carries
  // "\\?\" is kept unchanged by the line above.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

// FILE_SHARE_READ lets others read the archive while it is open, but not write to or delete it.
std::unique_ptr<ArchiveInput> OpenArchiveFile(const std::string& native_path, std::string* error) {
  HANDLE handle =
      CreateFileW(ExtendedPath(native_path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = LastErrorText("cannot open " + native_path);
    return nullptr;
  }
  LARGE_INTEGER size;
  // Rejects handles that are not disk files, such as pipes or devices, whose size or random reads
  // could not be relied on.
  if (!GetFileSizeEx(handle, &size) || GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    *error = "cannot open " + native_path + ": not a file";
    return nullptr;
  }
  return std::make_unique<Win32Input>(handle, static_cast<uint64_t>(size.QuadPart));
}

// Only the root itself is accepted when it is a link. The folders below it are checked level by
// level in OpenFolder.
std::unique_ptr<OutputRoot> OpenOutputRoot(const std::string& native_path, std::string* error) {
  std::wstring path = ExtendedPath(native_path);
  NodeInfo info = StatPath(path);
  if (info.kind == NodeKind::kMissing) {
    // Create the destination and its missing parents, past the prefix and drive.
    size_t start = path.rfind(L"\\\\?\\UNC\\", 0) == 0 ? path.find(L'\\', path.find(L'\\', 8) + 1)
                                                       : path.find(L'\\', 4);
    for (size_t pos = start; pos != std::wstring::npos; pos = path.find(L'\\', pos + 1)) {
      CreateDirectoryW(path.substr(0, pos).c_str(), nullptr);
    }
    CreateDirectoryW(path.c_str(), nullptr);
    info = StatPath(path);
  }
  if (info.kind != NodeKind::kFolder && info.kind != NodeKind::kLink) {
    *error = "cannot open destination folder " + native_path;
    return nullptr;
  }
  return std::make_unique<Win32Root>(path);
}

void AllowNamelessFiles(bool) {}  // files are always named here

// Both conversions go through UTF-16. A character missing from the target code page comes out as
// "?".
std::string Utf8ToSystem(const std::string& utf8) { return Narrow(Widen(utf8, CP_UTF8), CP_ACP); }
std::string SystemToUtf8(const std::string& text) { return Narrow(Widen(text, CP_ACP), CP_UTF8); }

// Builds text for display: invalid UTF-8 bytes appear as <XX> hex, ASCII is copied as is, and
// every other code point is converted to the ANSI code page on its own. Anything that code page
// cannot show exactly is written as <U+XXXX>. Example: the byte 0xFF alone, which is invalid,
// becomes "<FF>".
std::string Utf8ToSystemMessage(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  char code_text[16];
  for (size_t i = 0; i < utf8.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(utf8, i, &code);
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is skipped, so
    // decoding can resynchronize on the next byte.
    if (length == 0) {
      std::snprintf(code_text, sizeof code_text, "<%02X>", static_cast<unsigned char>(utf8[i]));
      out += code_text;
      ++i;
      continue;
    }
    i += length;
    if (code < 0x80) {
      out += static_cast<char>(code);
      continue;
    }
    wchar_t units[2];
    int count = 1;
    // Code points above the BMP need a UTF-16 surrogate pair. For U+1F600, 0x1F600 − 0x10000 =
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      units[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<wchar_t>(code);
    }
    // No best fit: a character the code page lacks is never shown as a
    // look-alike.
    char bytes[8];
    BOOL lossy = FALSE;
    const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, bytes,
                                            sizeof bytes, nullptr, &lossy);
    // Both a failed conversion (written 0) and a substituted character (lossy) fall through to the
    // escape.
    if (written > 0 && !lossy) {
      out.append(bytes, static_cast<size_t>(written));
    } else {
      // "%04X" pads to at least four digits. A supplementary code point prints five or six, which
      // still fits code_text.
      std::snprintf(code_text, sizeof code_text, "<U+%04X>", static_cast<unsigned>(code));
      out += code_text;
    }
  }
  return out;
}

}  // namespace qd::ziplib
