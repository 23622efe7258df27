#include "update/package_directory.h"

#include <algorithm>

#include "zipformat/zip_layout.h"

namespace qd {
namespace {

// A directory larger than this is not fetched for a comparison.
constexpr uint64_t kMaxDirectoryBytes = 16 * 1024 * 1024;

}  // namespace

bool PackageEntry::SameAs(const PackageEntry& other) const {
  const zip::CentralHeader& a = stored;
  const zip::CentralHeader& b = other.stored;
  return name == other.name && a.version_needed == b.version_needed && a.flags == b.flags &&
         a.method == b.method && a.dos_time == b.dos_time && a.dos_date == b.dos_date &&
         a.crc == b.crc && a.compressed_size == b.compressed_size && a.size == b.size;
}

// Kept as one body: the end record's fields and the directory's headers are
// read in the order the format lays them out, each check beside the field
// it is about.
DirectoryReading ReadPackageDirectory(std::string_view tail, uint64_t total) {
  namespace central_header = zip::central_header;
  namespace zip64_locator = zip::zip64_locator;
  DirectoryReading reading;
  if (tail.size() > total) {
    reading.problem = "più byte della dimensione del file";
    return reading;
  }
  const uint64_t tail_start = total - tail.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  const std::optional<size_t> end_at = zip::FindEndRecord(bytes, tail.size());
  if (!end_at) {
    reading.problem = "manca il record di fine directory";
    return reading;
  }
  const unsigned char* end = bytes + *end_at;
  if (*end_at >= zip64_locator::kSize &&
      zip::Get32(end - zip64_locator::kSize) == zip64_locator::kSignature) {
    reading.problem = "archivio ZIP64";
    return reading;
  }
  const zip::EndRecord record = zip::ReadEndRecord(end);
  if (record.disk != 0 || record.directory_disk != 0) {
    reading.problem = "archivio su più dischi";
    return reading;
  }
  const uint64_t count = record.entries;
  const uint64_t size = record.directory_size;
  const uint64_t start = record.directory_offset;
  if (count == zip::kZip64Mark16 || size == zip::kZip64Mark32 || start == zip::kZip64Mark32) {
    reading.problem = "archivio ZIP64";
    return reading;
  }
  const uint64_t end_offset = tail_start + *end_at;
  if (start + size != end_offset) {
    reading.problem = "la directory non finisce dove inizia il record di fine";
    return reading;
  }
  if (size > kMaxDirectoryBytes) {
    reading.problem = "directory di " + std::to_string(size) + " byte";
    return reading;
  }
  if (start < tail_start) {
    reading.needs_from = start;
    return reading;
  }
  PackageDirectory directory;
  directory.start = start;
  directory.total = total;
  const unsigned char* central = bytes + (start - tail_start);
  size_t pos = 0;
  while (pos < size) {
    const unsigned char* p = central + pos;
    if (size - pos < central_header::kSize || zip::Get32(p) != central_header::kSignature) {
      reading.problem = "intestazione di voce non valida nella directory";
      return reading;
    }
    const zip::CentralHeader header = zip::ReadCentralHeader(p);
    const size_t length = header.RecordSize();
    if (length > size - pos) {
      reading.problem = "voce della directory oltre la sua fine";
      return reading;
    }
    PackageEntry entry;
    entry.stored = header;
    entry.offset = header.local_offset;
    entry.name.assign(reinterpret_cast<const char*>(p + central_header::kSize), header.name_length);
    if (header.compressed_size == zip::kZip64Mark32 || header.size == zip::kZip64Mark32 ||
        header.local_offset == zip::kZip64Mark32 || header.disk == zip::kZip64Mark16) {
      reading.problem = "archivio ZIP64";
      return reading;
    }
    if (header.disk != 0) {
      reading.problem = "archivio su più dischi";
      return reading;
    }
    if (entry.offset >= start) {
      reading.problem = "la voce " + entry.name + " inizia oltre la directory";
      return reading;
    }
    directory.entries.push_back(std::move(entry));
    pos += length;
  }
  if (directory.entries.size() != count) {
    reading.problem = "la directory ha " + std::to_string(directory.entries.size()) +
                      " voci, il record di fine ne dice " + std::to_string(count);
    return reading;
  }
  reading.directory = std::move(directory);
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
  uint64_t from = *size - std::min<uint64_t>(*size, tail_bytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    tail = files.ReadPart(path, from, static_cast<size_t>(*size - from));
    reading = ReadPackageDirectory(tail, *size);
    if (!reading.needs_from) return reading;
    from = *reading.needs_from;
  }
  return reading;
}

}  // namespace qd
