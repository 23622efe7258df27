// Files on Windows: each operation is the matching Win32 call on the path as
// given (the system resolves drive letters and matches names without regard
// to case).
#pragma once

#include <map>
#include <mutex>

#include "platform/files.h"

namespace qd {

class Win32Files final : public Files {
 public:
  std::unique_ptr<DirListing> List(const std::string& pattern, uint32_t with_attributes) override;
  std::optional<uint32_t> Attributes(const std::string& path) override;
  bool CanOpenForReading(const std::string& path) override;
  void CreateFolder(const std::string& path) override;
  void RemoveFolder(const std::string& path) override;
  void Delete(const std::string& path) override;
  void Copy(const std::string& from, const std::string& to) override;
  void CopyUnflushed(const std::string& from, const std::string& to) override;
  void FlushToDisk(const std::vector<std::string>& paths) override;
  void CreateNew(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  bool Link(const std::string& from, const std::string& to) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  // Byte-exact: the bytes are written as they are given, without any change
  // of code page.
  void Append(const std::string& path, const std::string& bytes) override;
  std::string ReadAll(const std::string& path) override;
  std::string ReadPart(const std::string& path, uint64_t offset, size_t max_bytes) override;
  void ReadInPieces(const std::string& path,
                    const std::function<void(const char* data, size_t size)>& take) override;
  void WriteAll(const std::string& path, const std::string& bytes) override;
  std::optional<uint64_t> FileSize(const std::string& path) override;
  std::optional<uint64_t> LastWriteTime(const std::string& path) override;
  std::optional<uint64_t> FreeSpace(const std::string& path) override;
  std::optional<std::string> Volume(const std::string& path) override;
  std::unique_ptr<FileLock> Lock(const std::string& path, int wait_ms) override;
  bool LockHeld(const std::string& path) override;
  std::string NativePath(const std::string& path) override { return path; }
  std::unique_ptr<OwnFile> OpenOwn(const std::string& path, OwnOpen how) override;
  bool RunsAboveOwnerOf(const std::string& folder) override;
  void Hold(const std::string& path) override;
  bool HoldKeepsEveryName() override { return true; }

 private:
  void CopyOne(const std::string& from, const std::string& to, bool flush);
  // Closes the holds on `path`, and with `below` on every file under the
  // folder `path` too.
  void LetGo(const std::string& path, bool below = false);

  // The files Hold keeps open, by their paths in capitals; each handle is
  // closed when this object deletes, renames or removes what it holds, or
  // when the object goes.
  class Held;
  std::mutex held_mutex_;
  std::map<std::string, std::shared_ptr<Held>> held_;
};

}  // namespace qd
