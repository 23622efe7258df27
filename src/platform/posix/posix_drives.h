// Drives on POSIX: the drive table.
#pragma once

#include "platform/drives.h"
#include "platform/posix/drive_table.h"

namespace qd {

class PosixDrives final : public Drives {
 public:
  explicit PosixDrives(const DriveTable& table) : table_(table) {}
  std::vector<std::string> DriveListEntries() override;
  std::string LogicalDriveStrings() override;
  int DriveTypeOf(const std::string& root) override;

 private:
  // Held by reference: the DriveTable given to the constructor must outlive this object, and each
  // call reads its current drives.
  const DriveTable& table_;
};

}  // namespace qd
