// The Windows profile functions (settings files of sections and key=value
// lines), in their single-byte forms.
#pragma once

#include <string>

namespace qd {

class Profile {
 public:
  virtual ~Profile() = default;
  // GetPrivateProfileString: the value of `key` in `section` of `file`, or
  // `default_value` when the key, the section or the file is missing. At most
  // size - 1 characters are returned.
  virtual std::string GetString(const std::string& section, const std::string& key,
                                const std::string& default_value, int size,
                                const std::string& file) = 0;
  // WritePrivateProfileString: creates or replaces the key=value line (and the
  // section and the file). False when the write failed; the file is then as it was.
  virtual bool WriteString(const std::string& section, const std::string& key,
                           const std::string& value, const std::string& file) = 0;
};

}  // namespace qd
