/*
 * Parses a ZIP end record and central directory from a file's trailing bytes into a
 * PackageDirectory. ReadPackageDirectory places the directory through the end record and asks for
 * an earlier start when the directory lies outside the given bytes. It then walks the entries
 * record by record. ReadFileDirectory drives it against a file, reading at most twice. Every
 * refusal is an Italian phrase in `problem`, never an exception.
 */
#include "update/package_directory.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "zipformat/zip_layout.h"

namespace qd {
namespace {

// A directory larger than this is not fetched for a comparison.
constexpr uint64_t kMaxDirectoryBytes = 16 * 1024 * 1024;

}  // namespace

bool PackageEntry::SameAs(const PackageEntry& other) const {
  const zip::CentralHeader& a = stored;
  const zip::CentralHeader& b = other.stored;
  // The local offset is left out, so an entry moved elsewhere in the file but otherwise identical
  // still counts as the same. The name is compared byte for byte, case included.
  return name == other.name && a.version_needed == b.version_needed && a.flags == b.flags &&
         a.method == b.method && a.dos_time == b.dos_time && a.dos_date == b.dos_date &&
         a.crc == b.crc && a.compressed_size == b.compressed_size && a.size == b.size;
}

namespace {

// Where the end record places the directory, and how many entries it says
// the directory holds.
struct DirectoryPlace {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// Reads the end record among the last bytes `bytes` of the file (which begin
// at `tail_start`): the directory's place, or why it cannot be used.
std::variant<DirectoryPlace, std::string> PlaceDirectory(const unsigned char* bytes, size_t length,
                                                         uint64_t tail_start) {
  namespace zip64_locator = zip::zip64_locator;
  const std::optional<size_t> end_at = zip::FindEndRecord(bytes, length);
  if (!end_at) return std::string("manca il record di fine directory");
  const unsigned char* end = bytes + *end_at;
  // A ZIP64 locator sits immediately before the end record, so its signature there means ZIP64
  // even when the end record's own fields look ordinary.
  if (*end_at >= zip64_locator::kSize &&
      zip::Get32(end - zip64_locator::kSize) == zip64_locator::kSignature)
    return std::string("archivio ZIP64");
  const zip::EndRecord record = zip::ReadEndRecord(end);
  if (record.disk != 0 || record.directory_disk != 0) return std::string("archivio su più dischi");
  const DirectoryPlace place{record.directory_offset, record.directory_size, record.entries};
  // A field holding a ZIP64 mark means its real value lives in ZIP64 records, which this reader
  // does not follow.
  if (place.count == zip::kZip64Mark16 || place.size == zip::kZip64Mark32 ||
      place.start == zip::kZip64Mark32)
    return std::string("archivio ZIP64");
  // The directory must end exactly where the end record begins. Example: a 10000-byte file with a
  // 4096-byte tail has tail_start 5904, and an end record at tail index 4074 lies at 9978, so a
  // directory starting at 9000 must be 978 bytes. Bytes prepended to the archive break this
  // equality.
  if (place.start + place.size != tail_start + *end_at)
    return std::string("la directory non finisce dove inizia il record di fine");
  if (place.size > kMaxDirectoryBytes)
    return "directory di " + std::to_string(place.size) + " byte";
  return place;
}

// One entry of the directory, read from the `left` bytes at `p`, with the
// length of its record; or why it is not one the range update can use.
// `start`: where the directory begins, past every entry's data.
struct ReadEntry {
  PackageEntry entry;
  size_t length = 0;
};
std::variant<ReadEntry, std::string> ReadDirectoryEntry(const unsigned char* p, size_t left,
                                                        uint64_t start) {
  namespace central_header = zip::central_header;
  if (left < central_header::kSize || zip::Get32(p) != central_header::kSignature)
    return std::string("intestazione di voce non valida nella directory");
  const zip::CentralHeader header = zip::ReadCentralHeader(p);
  ReadEntry read;
  read.length = header.RecordSize();
  // The whole record must lie inside the directory before the name is copied out of it.
  if (read.length > left) return std::string("voce della directory oltre la sua fine");
  read.entry.stored = header;
  read.entry.offset = header.local_offset;
  read.entry.name.assign(reinterpret_cast<const char*>(p + central_header::kSize),
                         header.name_length);
  if (header.compressed_size == zip::kZip64Mark32 || header.size == zip::kZip64Mark32 ||
      header.local_offset == zip::kZip64Mark32 || header.disk == zip::kZip64Mark16)
    return std::string("archivio ZIP64");
  if (header.disk != 0) return std::string("archivio su più dischi");
  // The directory start is taken as where entry data ends, so an entry must begin before it.
  if (read.entry.offset >= start)
    return "la voce " + read.entry.name + " inizia oltre la directory";
  return read;
}

// The entries of the directory `place`, whose bytes begin at `central`; or
// why they are not all usable.
std::variant<std::vector<PackageEntry>, std::string> ReadEntries(const unsigned char* central,
                                                                 const DirectoryPlace& place) {
  std::vector<PackageEntry> entries;
  size_t pos = 0;
  // Each pass advances by one full record. The number of entries found must then equal the end
  // record's count.
  while (pos < place.size) {
    auto read = ReadDirectoryEntry(central + pos, place.size - pos, place.start);
    if (auto* problem = std::get_if<std::string>(&read)) return std::move(*problem);
    ReadEntry& entry = std::get<ReadEntry>(read);
    pos += entry.length;
    entries.push_back(std::move(entry.entry));
  }
  if (entries.size() != place.count)
    return "la directory ha " + std::to_string(entries.size()) +
           " voci, il record di fine ne dice " + std::to_string(place.count);
  return entries;
}

DirectoryReading Problem(std::string problem) {
  DirectoryReading reading;
  reading.problem = std::move(problem);
  return reading;
}

}  // namespace

DirectoryReading ReadPackageDirectory(std::string_view tail, uint64_t total) {
  if (tail.size() > total) return Problem("più byte della dimensione del file");
  const uint64_t tail_start = total - tail.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  auto placed = PlaceDirectory(bytes, tail.size(), tail_start);
  if (auto* problem = std::get_if<std::string>(&placed)) return Problem(std::move(*problem));
  const DirectoryPlace place = std::get<DirectoryPlace>(placed);
  DirectoryReading reading;
  // In the example above, a directory starting at 5000 lies before the tail's 5904, so only
  // needs_from is set, with neither directory nor problem.
  if (place.start < tail_start) {
    reading.needs_from = place.start;
    return reading;
  }
  auto entries = ReadEntries(bytes + (place.start - tail_start), place);
  if (auto* problem = std::get_if<std::string>(&entries)) return Problem(std::move(*problem));
  reading.directory = PackageDirectory{std::get<std::vector<PackageEntry>>(std::move(entries)),
                                       place.start, total};
  return reading;
}

DirectoryReading ReadFileDirectory(Files& files, const std::string& path, uint64_t tail_bytes,
                                   std::string& tail) {
  const std::optional<uint64_t> size = files.FileSize(path);
  DirectoryReading reading;
  if (!size) {
    reading.problem = "file mancante";
    return reading;
  }
  // A tail request larger than the file reads it from 0. Example: 10000 bytes with tail_bytes 4096
  // reads from 5904.
  uint64_t from = *size - std::min<uint64_t>(*size, tail_bytes);
  // When the directory begins before the first read, one more read from needs_from covers it. If
  // that still asks for more, the reading comes back with needs_from set and no directory.
  for (int attempt = 0; attempt < 2; ++attempt) {
    tail = files.ReadPart(path, from, static_cast<size_t>(*size - from));
    reading = ReadPackageDirectory(tail, *size);
    if (!reading.needs_from) return reading;
    from = *reading.needs_from;
  }
  return reading;
}

}  // namespace qd
