// Drives in a temporary folder, as the POSIX backends see them: the set-up
// that most tests share. Removed with everything in it afterwards.
#pragma once

#include <string>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "support_lib/temp_dir.h"

namespace qd::testing {

class DriveSandbox {
 public:
  // `drives`: a drive table whose folders are relative to the temporary
  // folder: "C=" puts C: on the folder itself, "C=c;E=e:cdrom" gives each
  // drive a folder of its own (created here), the CD-ROM marks kept.
  explicit DriveSandbox(const std::string& drives = "C=");

  // The native path of `relative` in the temporary folder.
  std::string Native(const std::string& relative) const { return dir_.Sub(relative); }
  // Its drive form, through the table.
  std::string Windows(const std::string& relative) const { return table_.ToWindows(Native(relative)); }

  TempDir dir_;
  DriveTable table_;
  PosixFiles files_{table_};

 private:
  std::string TableText(const std::string& drives) const;
};

}  // namespace qd::testing
