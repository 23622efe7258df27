// A package's ZIP directory read from the last bytes of the file, as the
// range update compares the server's package with the one kept: where the
// directory lies, and what it says of each entry. Only what a byte range
// can be taken from is accepted: one disk, no ZIP64, nothing in front of
// the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "zipformat/zip_layout.h"

namespace qd {

// One entry of a package's ZIP directory.
struct PackageEntry {
  std::string name;           // as stored
  zip::CentralHeader stored;  // its header in the directory
  uint64_t offset = 0;        // of its local header
  // The same stored entry: everything the directory says of it but where it
  // lies.
  bool SameAs(const PackageEntry& other) const;
};

// A package's ZIP directory: its entries in directory order, where the
// directory starts (the entries' data ends there) and the file's size.
struct PackageDirectory {
  std::vector<PackageEntry> entries;
  uint64_t start = 0;
  uint64_t total = 0;
};

// What the last `tail.size()` bytes of a file of `total` bytes say of its
// directory: the directory; or, when the directory begins before those
// bytes, where the bytes must begin to hold it (`needs_from`); or why they
// hold no directory the range update can use (`problem`: no end record, a
// directory split over disks, ZIP64, bytes in front of the archive, an
// entry that runs past the directory).
struct DirectoryReading {
  std::optional<PackageDirectory> directory;
  std::optional<uint64_t> needs_from;
  std::string problem;
};
DirectoryReading ReadPackageDirectory(std::string_view tail, uint64_t total);

// The directory of the package file at `path`, read from its last
// `tail_bytes` bytes, or from further back once when the directory begins
// before them; the bytes read are left in `tail`. A missing file is a
// problem; a file that cannot be read throws RunError.
DirectoryReading ReadFileDirectory(Files& files, const std::string& path, uint64_t tail_bytes,
                                   std::string& tail);

}  // namespace qd
