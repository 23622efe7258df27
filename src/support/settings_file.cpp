/*
 * Reads and writes single keys of the configuration file named by Settings::FileIni through
 * Profile. LeggiIni passes "NotFound" as the default, so a missing key, section or file comes back
 * as that text and is returned as empty.
 */
#include "support/settings_file.h"

#include "platform/text.h"

namespace qd {
namespace {
constexpr char kNotFound[] = "NotFound";
constexpr int kReadBufferSize = 255;
}  // namespace

std::string SettingsFile::LeggiIni(const std::string& section, const std::string& key) {
  // The size passed is 256, one more than the 255 characters kept, leaving room for the
  // terminating NUL.
  std::string value =
      profile_.GetString(section, key, kNotFound, kReadBufferSize + 1, settings_.FileIni);
  // The buffer holds 255 characters; the value stops at its first NUL.
  value = CutCharacters(value, kReadBufferSize);
  if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value == kNotFound ? std::string() : value;
}

void SettingsFile::ScriviIni(const std::string& section, const std::string& key,
                             const std::string& value) {
  profile_.WriteString(section, key, value, settings_.FileIni);
}

}  // namespace qd
