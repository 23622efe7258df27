// The profile functions on POSIX: our own reader and writer of settings files
// with the rules the Windows functions follow.
#pragma once

#include "platform/files.h"
#include "platform/profile.h"

namespace qd {

class PosixProfile final : public Profile {
 public:
  explicit PosixProfile(Files& files) : files_(files) {}
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& default_value, int size,
                        const std::string& file) override;
  bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                   const std::string& file) override;

 private:
  Files& files_;
};

}  // namespace qd
