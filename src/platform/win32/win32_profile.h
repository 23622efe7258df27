// The profile functions of kernel32. The wide-character calls are used: the
// file itself stays in the system's single-byte code page (the system reads
// and writes a file without a byte-order mark that way), and the texts are
// converted from and to UTF-8 at the call.
#pragma once

#include "platform/profile.h"

namespace qd {

class Win32Profile final : public Profile {
 public:
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& default_value, int size,
                        const std::string& file) override;
  bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                   const std::string& file) override;
};

}  // namespace qd
