// UTF-8 <-> UTF-16, for the wide-character calls of the Windows driver manager.
#pragma once

#include <string>
#include <string_view>

namespace qd {

// A malformed or overlong sequence becomes U+FFFD, one per offending byte.
std::u16string Utf8ToUtf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace qd
