// The file version of an executable as dotted text.
#pragma once

#include <string>

#include "platform/version.h"

namespace qd {

// "major.minor.build.revision" from the file's version resource, each part
// the plain decimal of its 16-bit half read as unsigned (0 to 65535); empty
// text when the file is missing or has no usable version information.
std::string LeggiVersione(VersionInfo& versions, const std::string& path);

}  // namespace qd
