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
  std::string LogicalDriveStrings() override;
  int DriveTypeOf(const std::string& root) override;
};

}  // namespace qd
