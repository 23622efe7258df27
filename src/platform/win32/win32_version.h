// File versions on Windows, from version.dll.
#pragma once

#include "platform/version.h"

namespace qd {

class Win32VersionInfo final : public VersionInfo {
 public:
  std::optional<FixedFileVersion> Query(const std::string& path) override;
};

}  // namespace qd
