#include "platform/win32/win32_files.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/run_error.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::Narrow;
using win32::ThrowWin32Error;
using win32::Widen;

// Hidden, system and folder entries only when the caller asks for them.
bool Wanted(uint32_t attributes, uint32_t with_attributes) {
  uint32_t restricted = attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (restricted & ~with_attributes) == 0;
}

// One FindFirstFile/FindNextFile search; each listing has its own handle,
// so listings never disturb one another.
class FindListing final : public DirListing {
 public:
  FindListing(HANDLE find, const WIN32_FIND_DATAW& first, uint32_t with_attributes,
              std::string pattern)
      : find_(find), current_(first), with_attributes_(with_attributes),
        pattern_(std::move(pattern)) {}
  FindListing() = default;
  ~FindListing() override {
    if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
  }
  FindListing(const FindListing&) = delete;
  FindListing& operator=(const FindListing&) = delete;

  bool Next(DirEntry& entry) override {
    while (find_ != INVALID_HANDLE_VALUE) {
      if (!have_current_) {
        if (!FindNextFileW(find_, &current_)) {
          DWORD error = GetLastError();
          FindClose(find_);
          find_ = INVALID_HANDLE_VALUE;
          if (error == ERROR_NO_MORE_FILES) return false;
          ThrowWin32Error(error, "Impossibile elencare", pattern_);
        }
      }
      have_current_ = false;
      uint32_t attributes = current_.dwFileAttributes;
      if (!Wanted(attributes, with_attributes_)) continue;
      entry.name = Narrow(current_.cFileName, wcsnlen(current_.cFileName, MAX_PATH));
      entry.attributes = attributes;
      return true;
    }
    return false;
  }

 private:
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW current_{};
  bool have_current_ = true;
  uint32_t with_attributes_ = 0;
  std::string pattern_;
};

// A handle closed on every path out.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (Valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  // Closes now and tells whether the close succeeded.
  bool Close() {
    bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes everything; 0 or the error code.
DWORD WriteFully(HANDLE handle, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

}  // namespace

std::unique_ptr<DirListing> Win32Files::List(const std::string& pattern,
                                             uint32_t with_attributes) {
  WIN32_FIND_DATAW first;
  HANDLE find = FindFirstFileExW(Widen(pattern).c_str(), FindExInfoStandard, &first,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // Nothing matches, or the folder is not there: an empty listing.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_NO_MORE_FILES)
      return std::make_unique<FindListing>();
    ThrowWin32Error(error, "Impossibile elencare", pattern);
  }
  return std::make_unique<FindListing>(find, first, with_attributes, pattern);
}

std::optional<uint32_t> Win32Files::Attributes(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

bool Win32Files::CanOpenForReading(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; a file that
  // another process holds without sharing reading does not open either.
  HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

void Win32Files::CreateFolder(const std::string& path) {
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND)
      throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowWin32Error(error, "Impossibile creare la cartella", path);
  }
}

void Win32Files::RemoveFolder(const std::string& path) {
  if (!RemoveDirectoryW(Widen(path).c_str()))
    ThrowWin32Error(GetLastError(), "Impossibile rimuovere la cartella", path);
}

void Win32Files::Delete(const std::string& path) {
  std::wstring wide = Widen(path);
  // A folder is no file to delete (DeleteFile would answer "access denied").
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw RunError(kErrFileNotFound, "File non trovato: " + path);
  // A file in use by a running program is refused here (sharing violation
  // or access denied): the caller's lock probe relies on that.
  if (!DeleteFileW(wide.c_str())) ThrowWin32Error(GetLastError(), "Impossibile eliminare", path);
}

void Win32Files::Copy(const std::string& from, const std::string& to) {
  std::wstring source = Widen(from);
  DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw RunError(kErrFileNotFound, "File non trovato: " + from);
  std::wstring destination = Widen(to);
  if (!CopyFileW(source.c_str(), destination.c_str(), FALSE)) {
    DWORD error = GetLastError();
    ThrowWin32Error(error, "Copia non riuscita da " + from + " verso", to);
  }
  // On disk before the call returns, so a copy renamed into place afterwards
  // is whole even if the machine stops.
  HANDLE copy = CreateFileW(destination.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (copy == INVALID_HANDLE_VALUE) return;  // written, just not flushed by us
  BOOL flushed = FlushFileBuffers(copy);
  DWORD error = flushed ? 0 : GetLastError();
  CloseHandle(copy);
  if (!flushed) ThrowWin32Error(error, "Copia non riuscita verso", to);
}

void Win32Files::Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowWin32Error(GetLastError(), "Impossibile rinominare", from);
}

void Win32Files::Append(const std::string& path, const std::string& bytes) {
  Handle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND)
      throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowWin32Error(error, "Impossibile aprire", path);
  }
  DWORD error = WriteFully(file.Get(), bytes);
  if (!file.Close() && error == 0) error = GetLastError();
  if (error != 0) ThrowWin32Error(error, "Scrittura non riuscita su", path);
}

std::string Win32Files::ReadAll(const std::string& path) {
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) ThrowWin32Error(GetLastError(), "Impossibile leggere", path);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr))
      ThrowWin32Error(GetLastError(), "Lettura non riuscita da", path);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

std::string Win32Files::ReadPart(const std::string& path, uint64_t offset, size_t max_bytes) {
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.Valid()) ThrowWin32Error(GetLastError(), "Impossibile leggere", path);
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN))
    ThrowWin32Error(GetLastError(), "Lettura non riuscita da", path);
  std::string content(max_bytes, '\0');
  size_t have = 0;
  while (have < max_bytes) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(max_bytes - have, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file.Get(), content.data() + have, want, &got, nullptr))
      ThrowWin32Error(GetLastError(), "Lettura non riuscita da", path);
    if (got == 0) break;
    have += got;
  }
  content.resize(have);
  return content;
}

void Win32Files::ReadInPieces(const std::string& path,
                              const std::function<void(const char* data, size_t size)>& take) {
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.Valid()) ThrowWin32Error(GetLastError(), "Impossibile leggere", path);
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), buffer.get(), static_cast<DWORD>(kReadPiece), &got, nullptr))
      ThrowWin32Error(GetLastError(), "Lettura non riuscita da", path);
    if (got == 0) break;
    take(buffer.get(), got);
  }
}

void Win32Files::WriteAll(const std::string& path, const std::string& bytes) {
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) ThrowWin32Error(GetLastError(), "Impossibile scrivere", path);
  DWORD error = WriteFully(file.Get(), bytes);
  if (error == 0 && !FlushFileBuffers(file.Get())) error = GetLastError();
  if (!file.Close() && error == 0) error = GetLastError();
  if (error != 0) ThrowWin32Error(error, "Scrittura non riuscita su", path);
}

}  // namespace qd
