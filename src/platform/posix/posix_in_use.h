// In-use check on POSIX.
//
// Deleting a running executable succeeds here (the program keeps its inode),
// so the check looks for every way a running instance would stop its
// replacement on the workstations that use the folder:
//   - a process on this machine has the file open (/proc/PID/fd), runs it
//     (/proc/PID/exe) or maps it (/proc/PID/maps), matched by device and inode,
//     so any name or hard link of the file counts;
//   - a file server on this machine holds it open for a client: where the
//     file server's status tool (smbstatus) is installed, its list of locked
//     files names the file.
// Processes whose /proc entries we may not read are passed over (as root,
// which the update runs as, every entry is readable).
#pragma once

#include <string>

#include "platform/in_use.h"
#include "platform/posix/drive_table.h"

namespace qd {

class PosixInUseCheck final : public InUseCheck {
 public:
  explicit PosixInUseCheck(const DriveTable& drives, std::string proc_root = "/proc",
                           std::string status_tool = "smbstatus")
      : drives_(drives), proc_root_(std::move(proc_root)), status_tool_(std::move(status_tool)) {}
  bool InUse(const std::string& path) override;

 private:
  bool OpenByAProcess(unsigned long long device, unsigned long long inode);
  bool LockedByFileServer(const std::string& native);

  const DriveTable& drives_;
  std::string proc_root_;
  std::string status_tool_;
};

// True when one line of the file server's locked-files list names `native`
// (its share path followed by the name relative to it).
bool FileServerListNames(const std::string& listing, const std::string& native);

}  // namespace qd
