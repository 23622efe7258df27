/*
 * Turns a drive table whose folders are relative to a temporary directory into the native table
 * the POSIX backends read, creating each drive folder.
 */
#include "support_lib/drive_sandbox.h"

namespace qd::testing {

// dir_ is declared before table_, so the temporary folder exists when TableText uses it here.
DriveSandbox::DriveSandbox(const std::string& drives)
    : table_(DriveTable::Parse(TableText(drives))) {}

std::string DriveSandbox::TableText(const std::string& drives) const {
  std::string text;
  size_t start = 0;
  while (start <= drives.size()) {
    size_t end = drives.find(';', start);
    if (end == std::string::npos) end = drives.size();
    std::string entry = drives.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    std::string folder = entry.substr(equals + 1);
    std::string marks;
    // Marks from the first ':' on are put back after the native path: "E=e:cdrom" becomes
    // E=<temp>/e:cdrom.
    if (size_t colon = folder.find(':'); colon != std::string::npos) {
      marks = folder.substr(colon);
      folder = folder.substr(0, colon);
    }
    const std::string native = folder.empty() ? dir_.Path() : dir_.Sub(folder);
    MakeDirs(native);
    if (!text.empty()) text += ';';
    text += entry.substr(0, equals + 1) + native + marks;
  }
  return text;
}

}  // namespace qd::testing
