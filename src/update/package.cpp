/*
 * Classifies package entry names against the fixed lists of package.h, ignoring case.
 */
#include "update/package.h"

#include "platform/text.h"

namespace qd {

bool IsDataFile(const std::string& name) {
  // The list holds capitals, so upper-casing the name gives a case-insensitive match.
  const std::string upper = UCase(name);
  for (const char* data_file : kPackageDataFiles)
    if (upper == data_file) return true;
  return false;
}

bool IsInstalledName(const std::string& name) {
  for (const PackageExecutable& executable : kPackageExecutables)
    if (EqualsIgnoreCase(name, executable.name)) return true;
  return IsDataFile(name);
}

}  // namespace qd
