// Writes a ZIP archive the project's unzip library reads: entries deflated
// with zlib, sizes and CRC-32 in each local header (no data descriptors), no
// ZIP64 (an entry or an archive past 4 GiB, or more than 65535 entries, is
// refused: far beyond any update package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::pack {

// An MS-DOS date and time of day, as ZIP headers hold them.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1 January 1980
};
// The local time of `seconds` since the epoch, in MS-DOS form (years before
// 1980 become 1980).
DosTime ToDosTime(int64_t seconds_since_epoch);

// What a ZIP archive without ZIP64 cannot hold: an entry of more bytes, more
// entries, an archive past that size.
inline constexpr uint64_t kMaxZipBytes = 0xFFFFFFFFu;
inline constexpr size_t kMaxZipEntries = 0xFFFF;

// An archive past the limits above: the input cannot be packed.
class TooLargeForZip : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZipWriter {
 public:
  // Hands an entry's bytes, in order, to the function it is given.
  using Sink = std::function<void(const char* data, size_t size)>;
  using Source = std::function<void(const Sink& sink)>;

  // Creates or truncates the native file `path`. Throws std::runtime_error.
  explicit ZipWriter(const std::string& path);

  // Adds the file entry `name` ("/" between folders, UTF-8), with the bytes
  // `source` hands over. Throws TooLargeForZip past the limits, else
  // std::runtime_error (and what `source` throws).
  void Add(const std::string& name, DosTime when, const Source& source);
  // Writes the central directory and closes the file. Throws TooLargeForZip
  // or std::runtime_error.
  void Finish();

 private:
  struct Entry {
    std::string name;
    DosTime when;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  // What an entry's bytes came to once deflated into the archive.
  struct Deflated {
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t compressed = 0;
  };
  // The phases of Add: the entry checked and placed at the end of the
  // archive, its local header written with blank CRC-32 and sizes, its bytes
  // deflated after it, and the header's blanks filled in.
  Entry NewEntry(const std::string& name, DosTime when) const;
  Deflated PutDeflated(const std::string& name, const Source& source);
  void FillLocalHeader(const Entry& entry);
  void Put(const std::string& bytes);
  void Check(const char* what);

  std::string path_;
  std::ofstream out_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace qd::pack
