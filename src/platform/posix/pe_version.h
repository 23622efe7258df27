// A reader of the version resource of a Windows executable (PE32 or PE32+),
// working on the file's bytes: what PosixVersionInfo reads versions with.
// Pure code, no I/O and no system calls, so it can be fed hostile input
// directly (the fuzz target and the Wine differential test do).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/version.h"

namespace qd {

// Walks the DOS header, the PE headers, the section table and the resource
// tree (type RT_VERSION, name 1, the first language) to the VS_VERSIONINFO
// block and its VS_FIXEDFILEINFO record, whose signature must be 0xFEEF04BD.
// Every offset is checked against the data; any fault gives nothing.
std::optional<FixedFileVersion> ParsePeVersion(std::string_view image);

// Up to `length` bytes of the image from `offset`: fewer where it ends or
// cannot be read.
using ImageRead = std::function<std::string(uint64_t offset, size_t length)>;
// The same on an image of `size` bytes read piece by piece: only its headers
// and resource tree are read, so a large executable costs no more memory
// than a small one.
std::optional<FixedFileVersion> ParsePeVersion(uint64_t size, const ImageRead& read);

}  // namespace qd
