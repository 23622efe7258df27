// Reading and writing one key of the configuration file named by FileIni.
#pragma once

#include <string>

#include "platform/profile.h"
#include "support/settings.h"

namespace qd {

class SettingsFile {
 public:
  SettingsFile(Profile& profile, const Settings& settings)
      : profile_(profile), settings_(settings) {}

  // The value, or empty text when the key, the section or the file is
  // missing, the value is empty, or the value is exactly "NotFound".
  std::string LeggiIni(const std::string& section, const std::string& key);
  // Sets the key; a failed write is silent.
  void ScriviIni(const std::string& section, const std::string& key, const std::string& value);

 private:
  Profile& profile_;
  const Settings& settings_;
};

}  // namespace qd
