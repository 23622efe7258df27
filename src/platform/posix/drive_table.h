// The drive table of the POSIX build: drive letters mapped to folders, the
// way the tool's Windows paths reach the file system here.
//
// Default: one drive per real mounted filesystem (pseudo filesystems left
// out), C: for "/", then D:, E:, ... in mount order; iso9660 and udf mounts
// are CD-ROM drives. QDLULIR_DRIVES replaces it: "C=/srv/c;D=/media/cd:cdrom".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qd {

struct DriveMapping {
  char letter;         // upper case
  std::string folder;  // native folder, no trailing "/" (except "/")
  bool cdrom = false;
};

class DriveTable {
 public:
  // From QDLULIR_DRIVES when set, else from the mounted filesystems.
  static DriveTable FromEnvironment();
  // "C=/srv/c;D=/media/cd:cdrom". Throws RunError on a malformed table.
  static DriveTable Parse(const std::string& text);
  // From a mountinfo-style text (/proc/self/mountinfo).
  static DriveTable FromMountInfo(const std::string& mountinfo);

  explicit DriveTable(std::vector<DriveMapping> drives);

  // In letter order.
  const std::vector<DriveMapping>& Drives() const { return drives_; }
  const DriveMapping* Find(char letter) const;

  // A Windows path to a native one. "X:\a" through the table, "\a" on the
  // current drive, a native "/a" as it is, anything else relative to the
  // working folder in drive form (from the current drive's root when no
  // drive holds the working folder). "\" and "/" both separate; "." and
  // ".." are folded, never above a drive's root; each component is matched
  // without regard to case when the exact name is missing. Nothing when the
  // drive letter is not in the table, or for a network path ("\\server\share").
  std::optional<std::string> ToNative(const std::string& path) const;

  // The same native path with every component taken as written: no I/O, no
  // matching of case. For callers that try the exact name first and fall
  // back to ToNative() when it is missing.
  std::optional<std::string> ToNativeAsWritten(const std::string& path) const;

  // True when `native` (no trailing "/" needed) is the folder of a drive.
  bool IsDriveFolder(const std::string& native) const;

  // A native path in drive form ("/root" becomes "C:\root"); unchanged when no
  // drive holds it.
  std::string ToWindows(const std::string& native) const;

 private:
  const DriveMapping* CurrentDrive() const;
  // Splits `path` into the native base folder and the folded components
  // below it; false when the drive letter is not in the table.
  bool Split(const std::string& path, std::string& base, std::vector<std::string>& parts) const;
  std::vector<DriveMapping> drives_;
};

// Joins native components, matching each without regard to case when the
// exact name is missing. A path that exists as written costs one lstat.
std::string ResolveCaseInsensitive(const std::string& base, const std::vector<std::string>& parts);

}  // namespace qd
