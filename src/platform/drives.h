// The machine's drives.
#pragma once

#include <string>
#include <vector>

namespace qd {

enum DriveType : int {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdRom = 5,
  kDriveRamDisk = 6,
};

class Drives {
 public:
  virtual ~Drives() = default;
  // The drive list box's entries, in drive-letter order: "c:" optionally
  // followed by a blank and a bracketed label ("c: [/srv/c]"); a CD-ROM
  // drive without a disc label shows the bare "e:".
  virtual std::vector<std::string> DriveListEntries() = 0;
  // GetLogicalDriveStrings: "C:\" NUL "D:\" NUL ... NUL, in letter order;
  // empty when the platform fails.
  virtual std::string LogicalDriveStrings() = 0;
  // GetDriveType of a root "X:\".
  virtual int DriveTypeOf(const std::string& root) = 0;
  // What the system's own list of drives lacked that asking each drive
  // answered, as a line for the log; taken out, so said once. "" when the
  // list held every drive.
  virtual std::string TakeListNote() { return {}; }
};

}  // namespace qd
