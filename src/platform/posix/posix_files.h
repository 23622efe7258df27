// Files on POSIX, through the drive table. Hidden entries are those whose
// name starts with "." (other than "." and ".."); a symbolic link carries the
// reparse-point attribute, and so does, in a listing, a folder on another
// filesystem (a mount point, as Windows shows a volume mounted in a folder).
// Names holding "\" are not listed: the tool's paths cannot name them.
#pragma once

#include <dirent.h>

#include "platform/files.h"
#include "platform/posix/drive_table.h"

namespace qd {

class PosixFiles final : public Files {
 public:
  explicit PosixFiles(const DriveTable& drives) : drives_(drives) {}

  std::unique_ptr<DirListing> List(const std::string& pattern, uint32_t with_attributes) override;
  std::optional<uint32_t> Attributes(const std::string& path) override;
  bool CanOpenForReading(const std::string& path) override;
  void CreateFolder(const std::string& path) override;
  void RemoveFolder(const std::string& path) override;
  void Delete(const std::string& path) override;
  void Copy(const std::string& from, const std::string& to) override;
  void CopyUnflushed(const std::string& from, const std::string& to) override;
  void FlushToDisk(const std::vector<std::string>& paths) override;
  bool Link(const std::string& from, const std::string& to) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  void CreateNew(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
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
  std::string NativePath(const std::string& path) override;
  std::unique_ptr<SealedFile> Seal(const std::string& path) override;
  std::unique_ptr<SealWriter> NewSeal(const std::string& folder, bool nameable) override;
  bool NameSealed(const SealedFile& sealed, const std::string& to) override;
  bool MoveKept(const SealedFile& kept, const std::string& from, const std::string& to) override;
  void StartFlush(const SealedFile& kept) override;
  std::unique_ptr<SealedFile> KeepUnnamed(intptr_t handle) override;
  bool KeepsUnnamed(const std::string& folder) override;
  std::optional<std::string> ChangeMark(const std::string& path) override;
  std::unique_ptr<OwnFile> OpenOwn(const std::string& path, OwnOpen how) override;
  bool RunsAboveOwnerOf(const std::string& folder) override;

 private:
  void CopyOne(const std::string& from, const std::string& to, bool flush);
  // Throws RunError (path not found) when the drive is unknown.
  std::string Resolve(const std::string& path);
  // A listing pattern without wildcards.
  std::unique_ptr<DirListing> ListExactName(const std::string& pattern, uint32_t with_attributes);
  // The folder of a listing, opened as written or else found without regard
  // to case; null when it does not exist. Throws RunError when it cannot be
  // read. `dir_path` receives its native path.
  DIR* OpenFolderToList(const std::string& folder, std::string* dir_path);
  const DriveTable& drives_;
};

// Windows wildcard match ("*" any run, "?" one character), without regard to
// case; "*.*" matches every name, also one without a dot.
bool ListingMaskMatch(const std::string& pattern, const std::string& name);

// The attributes a POSIX entry shows as Windows attributes.
uint32_t AttributesFromMode(const std::string& name, unsigned mode, bool is_link,
                            bool target_is_dir);

// True when this machine's lock table shows every lock held on the files of
// the native folder `native` (a local disk, not a file server): there a
// lock file this user may not open is replaced when no process holds it.
bool LockTableCoversFolder(const std::string& native);

// A RunError for an errno, with the system's text kept.
[[noreturn]] void ThrowErrno(int error, const std::string& what, const std::string& path);

}  // namespace qd
