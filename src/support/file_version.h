// The file version of an executable as dotted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/version.h"

namespace qd {

// "major.minor.build.revision" from the file's version resource, each part
// the plain decimal of its 16-bit half read as unsigned (0 to 65535); empty
// text when the file is missing or has no usable version information.
std::string LeggiVersione(VersionInfo& versions, const std::string& path);

// The same text for a version already read; empty for none (nothing, or a
// version block of no size).
std::string VersionText(const std::optional<FixedFileVersion>& version);

// The version as one number, most significant part first; nothing where
// VersionText gives empty text.
std::optional<uint64_t> VersionNumber(const std::optional<FixedFileVersion>& version);

}  // namespace qd
