#include "platform/win32/win32_files.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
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
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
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
DWORD WriteFully(HANDLE handle, std::string_view bytes) {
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

// The entry at `path` opened to be compared with another (OneFile), a link
// itself rather than its target; invalid when there is none.
HANDLE OpenToCompare(const std::string& path) {
  return CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True when the handles `one` and `other` are open on one file, under one
// name or two.
bool OneFile(HANDLE one, HANDLE other) {
  BY_HANDLE_FILE_INFORMATION first, second;
  if (!GetFileInformationByHandle(one, &first) || !GetFileInformationByHandle(other, &second))
    return false;
  // A volume's serial of 0 is one the system did not tell (Wine gives it
  // for some handles): then the file's index alone is compared, the names
  // lying in the folders the caller chose.
  const bool same_volume = first.dwVolumeSerialNumber == second.dwVolumeSerialNumber ||
                           first.dwVolumeSerialNumber == 0 || second.dwVolumeSerialNumber == 0;
  return same_volume && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// The lock is the handle itself: opened without sharing, no other process
// (here or on another workstation through the file server) can open the
// file until it is closed, and the system closes it when the process ends.
// Delete-on-close takes the file away with the lock; a file opened only for
// reading stays. No other process has the file open when it goes, so no
// run ever holds a file that is no longer at its name.
class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE handle) : handle_(handle) {}
  ~Win32FileLock() override { CloseHandle(handle_); }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

 private:
  HANDLE handle_;
};

// Between tries of a lock, or of a rename over a file another process has open.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// A new file at `path`: CREATE_NEW refuses any existing entry, and with the
// reparse-point flag a link there is neither followed nor replaced.
HANDLE CreateExclusive(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

[[noreturn]] void ThrowCreateError(DWORD error, const std::string& what, const std::string& path) {
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
    throw RunError(kErrFileExists, "File già esistente: " + path);
  ThrowWin32Error(error, what, path);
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
  LetGo(path, true);
  if (!RemoveDirectoryW(Widen(path).c_str()))
    ThrowWin32Error(GetLastError(), "Impossibile rimuovere la cartella", path);
}

// One file kept open for reading, sharing reading only: no process may
// write, rename or delete it while the handle is open.
class Win32Files::Held {
 public:
  explicit Held(HANDLE handle) : handle_(handle) {}
  ~Held() { CloseHandle(handle_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  HANDLE handle_;
};

void Win32Files::Hold(const std::string& path) {
  const std::wstring wide = Widen(path);
  const auto deadline = std::chrono::steady_clock::now() + kBriefHoldSpan;
  for (;;) {
    // Readers share writing as well as reading, so none of them stands in
    // the way; only a process that has the file open for writing does.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      auto held = std::make_shared<Held>(handle);
      std::lock_guard<std::mutex> lock(held_mutex_);
      held_[UCase(path)] = std::move(held);
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= deadline)
      ThrowWin32Error(error, "Impossibile tenere aperto", path);
    std::this_thread::sleep_for(kRetryPause);
  }
}

void Win32Files::LetGo(const std::string& path, bool below) {
  std::vector<std::shared_ptr<Held>> closing;  // closed once the table is unlocked
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    if (held_.empty()) return;
    const std::string key = UCase(path);
    if (auto at = held_.find(key); at != held_.end()) {
      closing.push_back(std::move(at->second));
      held_.erase(at);
    }
    if (below) {
      const std::string folder = key.empty() || key.back() == '\\' ? key : key + "\\";
      for (auto at = held_.lower_bound(folder);
           at != held_.end() && at->first.compare(0, folder.size(), folder) == 0;) {
        closing.push_back(std::move(at->second));
        at = held_.erase(at);
      }
    }
  }
}

void Win32Files::Delete(const std::string& path) {
  LetGo(path);
  std::wstring wide = Widen(path);
  // A folder is no file to delete (DeleteFile would answer "access denied");
  // a link to a folder is removed as the link it is.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && RemoveDirectoryW(wide.c_str())) return;
    throw RunError(kErrFileNotFound, "File non trovato: " + path);
  }
  // A file in use by a running program is refused here (sharing violation
  // or access denied): the caller's lock probe relies on that.
  if (!DeleteFileW(wide.c_str())) ThrowWin32Error(GetLastError(), "Impossibile eliminare", path);
}

void Win32Files::Copy(const std::string& from, const std::string& to) {
  CopyOne(from, to, true);
}

void Win32Files::CopyUnflushed(const std::string& from, const std::string& to) {
  CopyOne(from, to, false);
}

// The system's copy: on a file server the server copies on its side, and on
// a local disk it moves large blocks without our buffer. The source is opened
// first for the messages of a missing or unreadable file.
void Win32Files::CopyOne(const std::string& from, const std::string& to, bool flush) {
  const std::wstring source = Widen(from);
  const std::wstring destination = Widen(to);
  {
    Handle in(CreateFileW(source.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.Valid()) {
      DWORD error = GetLastError();
      // A folder does not open without backup semantics.
      if (error == ERROR_ACCESS_DENIED) {
        DWORD attributes = GetFileAttributesW(source.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          throw RunError(kErrFileNotFound, "File non trovato: " + from);
      }
      ThrowWin32Error(error, "Impossibile leggere", from);
    }
  }
  // Fails on anything at `to`, a link included (never followed); keeps the
  // source's time of last write. A copy that fails takes back what it wrote.
  if (!CopyFileExW(source.c_str(), destination.c_str(), nullptr, nullptr, nullptr,
                   COPY_FILE_FAIL_IF_EXISTS)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
      ThrowCreateError(error, "Impossibile scrivere", to);
    DeleteFileW(destination.c_str());
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
        error == ERROR_INVALID_NAME)
      ThrowCreateError(error, "Impossibile scrivere", to);
    ThrowWin32Error(error, "Copia non riuscita da " + from + " verso", to);
  }
  // The copy is an ordinary file, whatever the source's read-only, hidden
  // or system marks.
  constexpr DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD attributes = GetFileAttributesW(destination.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kMarks) != 0) {
    attributes &= ~kMarks;
    SetFileAttributesW(destination.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);
  }
  if (!flush) return;
  try {
    FlushToDisk({to});
  } catch (...) {
    DeleteFileW(destination.c_str());
    throw;
  }
}

void Win32Files::FlushToDisk(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Handle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD error = 0;
    if (!file.Valid() || !FlushFileBuffers(file.Get())) error = GetLastError();
    if (error != 0) ThrowWin32Error(error, "Copia non riuscita verso", path);
  }
}

void Win32Files::CreateNew(const std::string& path) {
  Handle file(CreateExclusive(Widen(path)));
  if (!file.Valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND)
      throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowCreateError(error, "Impossibile creare", path);
  }
}

std::optional<uint64_t> Win32Files::FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<uint64_t> Win32Files::LastWriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

std::optional<uint64_t> Win32Files::FreeSpace(const std::string& path) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Widen(path).c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

std::optional<std::string> Win32Files::Volume(const std::string& path) {
  // The folder where the volume is mounted: "C:\", "\\server\share\", or
  // a folder another volume is mounted on.
  wchar_t root[MAX_PATH + 1];
  if (!GetVolumePathNameW(Widen(path).c_str(), root, MAX_PATH + 1)) return std::nullopt;
  CharUpperW(root);
  return Narrow(root);
}

std::unique_ptr<FileLock> Win32Files::Lock(const std::string& path, int wait_ms) {
  const std::wstring wide = Widen(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    HANDLE handle = CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<Win32FileLock>(handle);
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      // A lock file we may not write or delete (read-only, or left by another
      // user whose rights leave us reading) is locked all the same: opened
      // for reading without sharing. It stays when the lock is released.
      handle = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return std::make_unique<Win32FileLock>(handle);
      const DWORD reading = GetLastError();
      if (reading == ERROR_SHARING_VIOLATION || reading == ERROR_LOCK_VIOLATION) error = reading;
    }
    // Held: a sharing violation. A file whose holder has just closed it is
    // "access denied" until it is gone; so is a folder we may not write, which
    // the retries then report.
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    const bool transient = error == ERROR_ACCESS_DENIED;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (!held && !(transient && !late)) ThrowWin32Error(error, "Impossibile creare il file di blocco", path);
    if (late) return nullptr;
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool Win32Files::LockHeld(const std::string& path) {
  HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

void Win32Files::Rename(const std::string& from, const std::string& to) {
  LetGo(from);
  LetGo(to);
  const std::wstring wide_from = Widen(from);
  const std::wstring wide_to = Widen(to);
  const auto deadline = std::chrono::steady_clock::now() + kBriefHoldSpan;
  for (;;) {
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return;
    // A destination open in another process, if only for reading, refuses
    // to be replaced with "access denied" or a sharing violation.
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= deadline)
      ThrowWin32Error(error, "Impossibile rinominare", from);
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool Win32Files::Link(const std::string& from, const std::string& to) {
  // A file held here gets no second name: the hold, which shares no
  // deleting, would keep every name of the file from being renamed or
  // deleted until it went.
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    if (held_.count(UCase(from)) != 0) return false;
  }
  // Fails where `to` exists, and where the volume gives a file one name
  // only (FAT, some file servers).
  return CreateHardLinkW(Widen(to).c_str(), Widen(from).c_str(), nullptr) != 0;
}

bool Win32Files::SameFile(const std::string& a, const std::string& b) {
  Handle first(OpenToCompare(a));
  Handle second(OpenToCompare(b));
  return first.Valid() && second.Valid() && OneFile(first.Get(), second.Get());
}

void Win32Files::Append(const std::string& path, const std::string& bytes) {
  // Reading too, which the byte-range lock below needs; the writes still go
  // to the end of the file, as the handle may not write anywhere else.
  Handle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND)
      throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowWin32Error(error, "Impossibile aprire", path);
  }
  // The reparse point itself was opened: never appended to.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    throw RunError(kErrPathFileAccess, "Non è un file ordinario: " + path);
  // Runs of one profile append to one log at once. Where an append is not
  // one step of the file system (Wine's is: find the end, then write there),
  // two of them at once overwrite each other's lines. The appends therefore
  // take turns under a lock on one byte far past any data, which no reader
  // of the file ever touches. Where no lock can be had, the line is
  // written all the same.
  OVERLAPPED turn{};
  turn.Offset = 0xFFFFFFFEu;
  turn.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
  DWORD error = WriteFully(file.Get(), bytes);
  if (locked) UnlockFileEx(file.Get(), 0, 1, 0, &turn);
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

namespace {

// A file of the tool's own, through the handle it was judged by.
class Win32OwnFile final : public OwnFile {
 public:
  Win32OwnFile(HANDLE handle, std::string path) : file_(handle), path_(std::move(path)) {}

  uint64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.Get(), &size))
      ThrowWin32Error(GetLastError(), "Impossibile leggere", path_);
    return static_cast<uint64_t>(size.QuadPart);
  }

  std::string Read(uint64_t offset, size_t max_bytes) override {
    std::string content(max_bytes, '\0');
    size_t have = 0;
    while (have < max_bytes) {
      const uint64_t at = offset + have;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(max_bytes - have, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(file_.Get(), content.data() + have, want, &got, &where)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        ThrowWin32Error(error, "Lettura non riuscita da", path_);
      }
      if (got == 0) break;
      have += got;
    }
    content.resize(have);
    return content;
  }

  void Append(const std::string& bytes) override {
    // Appends of several runs to one file (the log) take turns under a lock
    // on one byte far past any data, as Files::Append does.
    OVERLAPPED turn{};
    turn.Offset = 0xFFFFFFFEu;
    turn.OffsetHigh = 0x7FFFFFFFu;
    const bool locked = LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
    LARGE_INTEGER zero{};
    DWORD error = SetFilePointerEx(file_.Get(), zero, nullptr, FILE_END) ? 0 : GetLastError();
    if (error == 0) error = WriteFully(file_.Get(), bytes);
    if (locked) UnlockFileEx(file_.Get(), 0, 1, 0, &turn);
    if (error != 0) ThrowWin32Error(error, "Scrittura non riuscita su", path_);
  }

  void Truncate() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.Get()))
      ThrowWin32Error(GetLastError(), "Scrittura non riuscita su", path_);
  }

  void Flush() override {
    if (!FlushFileBuffers(file_.Get()))
      ThrowWin32Error(GetLastError(), "Scrittura non riuscita su", path_);
  }

  bool IsAt(const std::string& path) override {
    Handle named(OpenToCompare(path));
    return named.Valid() && OneFile(file_.Get(), named.Get());
  }

 private:
  Handle file_;
  std::string path_;
};

}  // namespace

std::unique_ptr<OwnFile> Win32Files::OpenOwn(const std::string& path, OwnOpen how) {
  // The reparse point itself is opened, never what it leads to; a name that
  // is a pipe or a device is no file on a disk and is refused below.
  const DWORD access = how == OwnOpen::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = how == OwnOpen::kRead ? OPEN_EXISTING : OPEN_ALWAYS;
  Handle file(CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                              FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr));
  if (!file.Valid()) {
    const DWORD error = GetLastError();
    if (how == OwnOpen::kRead && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
      return nullptr;
    if (error == ERROR_PATH_NOT_FOUND)
      throw RunError(kErrPathNotFound, "Percorso non trovato: " + path);
    ThrowWin32Error(error, "Impossibile aprire", path);
  }
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) throw NotOwnFile(path, "dispositivo o pipe");
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.Get(), &info))
    ThrowWin32Error(GetLastError(), "Impossibile aprire", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw NotOwnFile(path, "collegamento");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw NotOwnFile(path, "cartella");
  if (info.nNumberOfLinks != 1) throw NotOwnFile(path, "più nomi per lo stesso file");
  HANDLE handle = file.Get();
  auto own = std::make_unique<Win32OwnFile>(handle, path);
  // The handle is the object's now.
  file.Release();
  if (how == OwnOpen::kReplace) own->Truncate();
  return own;
}

bool Win32Files::RunsAboveOwnerOf(const std::string& folder) {
  // The profile is the user's; a token raised above the user's own (UAC
  // elevation) has rights the profile's owner has not. Under Wine every
  // process has its host user's rights, whatever its token says: those of
  // the profile's owner.
  (void)folder;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr)
    return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  const bool known =
      GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) != 0;
  CloseHandle(token);
  return known && type == TokenElevationTypeFull;
}

}  // namespace qd
