// File versions on POSIX: the executable is read through Files and its
// version resource parsed by our own PE reader.
#pragma once

#include "platform/files.h"
#include "platform/version.h"

namespace qd {

class PosixVersionInfo final : public VersionInfo {
 public:
  explicit PosixVersionInfo(Files& files) : files_(files) {}
  std::optional<FixedFileVersion> Query(const std::string& path) override;

 private:
  Files& files_;
};

}  // namespace qd
