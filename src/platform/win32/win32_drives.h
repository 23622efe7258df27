// The machine's drives on Windows: GetLogicalDriveStrings, GetDriveType and
// the volume labels of the drive list.
#pragma once

#include "platform/drives.h"

namespace qd {

class Win32Drives final : public Drives {
 public:
  // "c: [label]" for a fixed, network or RAM drive with a label; "c:" for
  // the others (removable and CD-ROM drives are not touched, so no drive
  // spins up and no "insert a disk" question can come).
  std::vector<std::string> DriveListEntries() override;
  // The system's list, with every root it lacks that answers when asked
  // on its own (GetDriveType): the list is the mount manager's, which may
  // still be filling when a process starts (under Wine, as the Wine server
  // starts it), while each drive answers from the start.
  std::string LogicalDriveStrings() override;
  int DriveTypeOf(const std::string& root) override;
  std::string TakeListNote() override;

 private:
  // GetLogicalDriveStrings as the system gives it; "" when it fails or
  // gives nothing, with what it returned and the error in `said`.
  static std::string ListedDriveStrings(std::string& said);

  std::string note_;
};

}  // namespace qd
