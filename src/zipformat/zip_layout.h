// The records of a ZIP file as they lie on disk: each record's signature,
// the size of its fixed part and where each field sits in it, little-endian.
// The one definition for every reader and writer of ZIP files in the tree
// (the unzip library's archive reader, the range update's directory reader,
// the package tool's writer). Beneath every layer; it includes nothing of
// the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qd::zip {

inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(Get16(p)) | (static_cast<uint32_t>(Get16(p + 2)) << 16);
}
inline uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// A 16- or 32-bit field holding this says the ZIP64 record (or the entry's
// ZIP64 extra field) has the value.
inline constexpr uint16_t kZip64Mark16 = 0xFFFF;
inline constexpr uint32_t kZip64Mark32 = 0xFFFFFFFF;

// The end of central directory record, the last record of the file, its
// comment after it.
namespace end_record {
inline constexpr uint32_t kSignature = 0x06054b50;
inline constexpr size_t kSize = 22;
inline constexpr size_t kDisk = 4;            // this disk's number
inline constexpr size_t kDirectoryDisk = 6;   // the disk the directory starts on
inline constexpr size_t kEntries = 10;        // entries in all
inline constexpr size_t kDirectorySize = 12;  // bytes of the central directory
inline constexpr size_t kDirectoryOffset = 16;
inline constexpr size_t kCommentLength = 20;
inline constexpr size_t kMaxComment = 0xFFFF;
}  // namespace end_record

// The ZIP64 end of central directory locator, right before the end record.
namespace zip64_locator {
inline constexpr uint32_t kSignature = 0x07064b50;
inline constexpr size_t kSize = 20;
inline constexpr size_t kRecordOffset = 8;  // of the ZIP64 end record
}  // namespace zip64_locator

// The ZIP64 end of central directory record (its fixed part).
namespace zip64_end_record {
inline constexpr uint32_t kSignature = 0x06064b50;
inline constexpr size_t kSize = 56;
inline constexpr size_t kDisk = 16;
inline constexpr size_t kDirectoryDisk = 20;
inline constexpr size_t kEntries = 32;
inline constexpr size_t kDirectorySize = 40;
inline constexpr size_t kDirectoryOffset = 48;
}  // namespace zip64_end_record

// A central directory header; the name, the extra field and the comment
// follow it.
namespace central_header {
inline constexpr uint32_t kSignature = 0x02014b50;
inline constexpr size_t kSize = 46;
}  // namespace central_header

// A local header; the name and the extra field follow it, then the data.
namespace local_header {
inline constexpr uint32_t kSignature = 0x04034b50;
inline constexpr size_t kSize = 30;
inline constexpr size_t kMethod = 8;
inline constexpr size_t kCrc = 14;  // the sizes follow it
inline constexpr size_t kNameLength = 26;
inline constexpr size_t kExtraLength = 28;
}  // namespace local_header

// The fixed part of a central directory header, field by field as stored.
struct CentralHeader {
  uint16_t made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
  uint16_t disk = 0;  // the disk the entry starts on
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint32_t local_offset = 0;
  // The header with its name, extra field and comment.
  size_t RecordSize() const {
    return central_header::kSize + name_length + extra_length + comment_length;
  }
};

// The header at `p`, which holds central_header::kSize bytes at least; its
// signature is the caller's to check.
inline CentralHeader ReadCentralHeader(const unsigned char* p) {
  CentralHeader header;
  header.made_by = Get16(p + 4);
  header.version_needed = Get16(p + 6);
  header.flags = Get16(p + 8);
  header.method = Get16(p + 10);
  header.dos_time = Get16(p + 12);
  header.dos_date = Get16(p + 14);
  header.crc = Get32(p + 16);
  header.compressed_size = Get32(p + 20);
  header.size = Get32(p + 24);
  header.name_length = Get16(p + 28);
  header.extra_length = Get16(p + 30);
  header.comment_length = Get16(p + 32);
  header.disk = Get16(p + 34);
  header.internal_attributes = Get16(p + 36);
  header.external_attributes = Get32(p + 38);
  header.local_offset = Get32(p + 42);
  return header;
}

// The fields of an end of central directory record, as stored.
struct EndRecord {
  uint16_t disk = 0;
  uint16_t directory_disk = 0;
  uint16_t entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;
};

// The record at `p`, which holds end_record::kSize bytes at least.
inline EndRecord ReadEndRecord(const unsigned char* p) {
  EndRecord end;
  end.disk = Get16(p + end_record::kDisk);
  end.directory_disk = Get16(p + end_record::kDirectoryDisk);
  end.entries = Get16(p + end_record::kEntries);
  end.directory_size = Get32(p + end_record::kDirectorySize);
  end.directory_offset = Get32(p + end_record::kDirectoryOffset);
  end.comment_length = Get16(p + end_record::kCommentLength);
  return end;
}

// Where the end record starts among `size` bytes that end a file: the last
// one whose comment ends the bytes exactly, else the last one whose comment
// fits in them; nothing when there is none.
inline std::optional<size_t> FindEndRecord(const unsigned char* tail, size_t size) {
  std::optional<size_t> fitting;
  if (size < end_record::kSize) return std::nullopt;
  for (size_t pos = size - end_record::kSize + 1; pos-- > 0;) {
    const unsigned char* p = tail + pos;
    if (Get32(p) != end_record::kSignature) continue;
    const size_t end = pos + end_record::kSize + Get16(p + end_record::kCommentLength);
    if (end == size) return pos;
    if (end < size && !fitting) fitting = pos;
  }
  return fitting;
}

}  // namespace qd::zip
