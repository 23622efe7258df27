#include "platform/posix/posix_drives.h"

#include <sys/stat.h>

#include <cctype>

namespace qd {

std::vector<std::string> PosixDrives::DriveListEntries() {
  std::vector<std::string> entries;
  for (const DriveMapping& drive : table_.Drives()) {
    std::string entry(1, static_cast<char>(std::tolower(static_cast<unsigned char>(drive.letter))));
    entry += ':';
    // Fixed drives show their folder as the label. A CD-ROM drive shows none,
    // like an optical drive whose disc has no label: the installation check
    // compares the whole entry with the CD-ROM root, so only a bare entry
    // can be excluded.
    if (!drive.cdrom) entry += " [" + drive.folder + "]";
    entries.push_back(entry);
  }
  return entries;
}

std::string PosixDrives::LogicalDriveStrings() {
  std::string list;
  for (const DriveMapping& drive : table_.Drives()) {
    list += drive.letter;
    list += ":\\";
    list += '\0';
  }
  if (!list.empty()) list += '\0';
  return list;
}

int PosixDrives::DriveTypeOf(const std::string& root) {
  if (root.empty()) return kDriveNoRootDir;
  const DriveMapping* drive = table_.Find(root[0]);
  if (drive == nullptr) return kDriveNoRootDir;
  if (drive->cdrom) return kDriveCdRom;
  struct stat info;
  if (stat(drive->folder.c_str(), &info) != 0) return kDriveNoRootDir;
  return kDriveFixed;
}

}  // namespace qd
