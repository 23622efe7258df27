/*
 * Reads a ZIP archive's structure into an Archive and supplies the text and attribute helpers its
 * entries need. ReadArchive runs five steps in a fixed order and stops at the first failure: find
 * the end record (and a ZIP64 one), locate the central directory and any prefix, parse each
 * central header, read each local header, then check data spans. Later steps depend on fields
 * earlier ones fill: central_offset and prefix from LocateCentralDirectory, local_offset from the
 * central headers, and data_offset from the local headers. Names are decoded to UTF-8 through the
 * flags, the host system and a code page 437 table.
 */
#include "ziplib/zip_archive.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "checksum/crc32.h"
#include "zipformat/zip_layout.h"

namespace qd::ziplib {
namespace {

using zip::Get16;
using zip::Get32;
using zip::Get64;
namespace central_header = zip::central_header;
namespace end_record = zip::end_record;
namespace local_header = zip::local_header;
namespace zip64_end_record = zip::zip64_end_record;
namespace zip64_locator = zip::zip64_locator;

ArchiveResult Fail(ArchiveStatus status, std::string message) {
  return ArchiveResult{status, std::move(message)};
}

// Writes code points up to U+FFFF as one to three bytes; its only caller passes a byte below 0x80
// or a table value. Example: 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80 | 0x29).
void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Code page 437, bytes 128 to 255.
constexpr char16_t kCp437High[129] =
    u"ÇüéâäàåçêëèïîìÄÅ"
    u"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    u"áíóúñÑªº¿⌐¬½¼¡«»"
    u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    u"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    u"αßΓπΣσµτΦΘΩδ∞φε∩"
    u"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

// Decodes a stored name into UTF-8 by the rules documented in unzip_codes.h.
std::string DecodeName(const std::string& raw, uint16_t flags, uint16_t made_by) {
  // The checks run in order: the UTF-8 flag, then all-ASCII bytes, then a Unix-made name that
  // already parses as UTF-8. Each of these keeps the bytes as they are, and only a name that
  // passes none of them goes through code page 437.
  if ((flags & kFlagUtf8) != 0) return raw;
  bool ascii = std::all_of(raw.begin(), raw.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return raw;
  constexpr int kHostUnix = 3;
  // The high byte of made_by is the host system that wrote the entry.
  if ((made_by >> 8) == kHostUnix && IsValidUtf8(raw)) return raw;
  return Cp437ToUtf8(raw);
}

}  // namespace

// offset is checked first, so size_ - offset cannot wrap. A zero-length read at offset == size_
// succeeds without touching buffer.
bool MemoryInput::ReadAt(uint64_t offset, void* buffer, size_t length) {
  if (offset > size_ || length > size_ - offset) return false;
  if (length > 0) std::memcpy(buffer, data_ + offset, length);
  return true;
}

// Each byte becomes one to three UTF-8 bytes, so the reserve is only a first guess and the string
// grows past it when needed.
std::string Cp437ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // b - 0x80 is 0 to 127, which indexes the table's 128 characters and never reaches its
    // terminator.
    AppendUtf8(&out, b < 0x80 ? b : static_cast<uint32_t>(kCp437High[b - 0x80]));
  }
  return out;
}

// The lead byte gives the number of continuation bytes (0 to 3) and the bits it contributes. Bytes
// of the form 10xxxxxx and 0xF8 and above are rejected as leads.
size_t Utf8SequenceAt(const std::string& bytes, size_t at, uint32_t* code) {
  const auto b = static_cast<unsigned char>(bytes[at]);
  size_t extra;
  uint32_t value;
  if (b < 0x80) {
    if (code != nullptr) *code = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    value = b & 0x07;
  } else {
    return 0;
  }
  // All extra continuation bytes must lie inside the string. Example: with at = size - 2 and extra
  // = 2, size - at = 2 <= 2, so the result is 0.
  if (bytes.size() - at <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(bytes[at + k]);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
  // kMinimum is indexed by extra. Example: C0 80 decodes to 0, which is below 0x80, so this
  // overlong form is rejected.
  if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (code != nullptr) *code = value;
  return extra + 1;
}

// An empty string counts as valid.
bool IsValidUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8SequenceAt(bytes, i, nullptr);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// A trailing slash decides first, then the Unix file type. Only when UnixMode gives 0 does the DOS
// directory bit count, and then only for an entry of size 0.
bool ArchiveEntry::Folder() const {
  if (!name.empty() && name.back() == '/') return true;
  constexpr uint32_t kDosFolder = 0x10;
  constexpr uint32_t kUnixTypeMask = 0170000, kUnixFolder = 0040000;
  uint32_t mode = UnixMode();
  if (mode != 0) return (mode & kUnixTypeMask) == kUnixFolder;
  return (external_attributes & kDosFolder) != 0 && size == 0;
}

bool ArchiveEntry::Link() const {
  constexpr uint32_t kUnixTypeMask = 0170000, kUnixLink = 0120000;
  constexpr uint32_t kDosReparsePoint = 0x400;
  // The type bits come from UnixMode, which is 0 for other hosts, so this test holds only for Unix
  // and macOS writers.
  if ((UnixMode() & kUnixTypeMask) == kUnixLink) return true;
  int host = made_by >> 8;
  constexpr int kHostDos = 0, kHostNtfs = 10, kHostVfat = 14;
  // The DOS reparse-point bit counts only for DOS, NTFS and VFAT hosts.
  return (host == kHostDos || host == kHostNtfs || host == kHostVfat) &&
         (external_attributes & kDosReparsePoint) != 0;
}

uint32_t ArchiveEntry::UnixMode() const {
  int host = made_by >> 8;
  constexpr int kHostUnix = 3, kHostMacOsX = 19;
  if (host != kHostUnix && host != kHostMacOsX) return 0;
  // The upper 16 bits of external_attributes hold the whole Unix mode, including the file type
  // bits that Folder and Link test. It is not only the permissions.
  return external_attributes >> 16;
}

const char* MethodName(const ArchiveEntry& entry) {
  // Only method is looked at, so an AES entry reads "AES" whatever its aes_method is. Numbers not
  // listed give "Unknown".
  switch (entry.method) {
    case 0:
      return "Stored";
    case 1:
      return "Shrunk";
    case 2:
      return "Reduced1";
    case 3:
      return "Reduced2";
    case 4:
      return "Reduced3";
    case 5:
      return "Reduced4";
    case 6:
      return "Imploded";
    case 8:
      return "Deflated";
    case 9:
      return "Deflate64";
    case 10:
      return "PKImplode";
    case 12:
      return "BZip2";
    case 14:
      return "LZMA";
    case 18:
      return "Terse";
    case 19:
      return "LZ77";
    case 93:
      return "Zstd";
    case 95:
      return "XZ";
    case 96:
      return "JPEG";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    case 99:
      return "AES";
    default:
      return "Unknown";
  }
}

namespace {

// Values from the classic end record, replaced by the ZIP64 record's when one is found.
// central_end is the file offset of whichever end record the central directory must directly
// precede.
struct EndRecord {
  uint64_t count = 0;
  uint64_t central_size = 0;
  uint64_t central_offset = 0;
  uint64_t central_end = 0;  // where the central directory should end
  bool zip64 = false;
};

// A ZIP64 locator right before the end record (at `end_offset`) leads to the
// ZIP64 end record, whose counts and offsets replace the end record's.
// Nothing changes when there is no locator.
ArchiveResult ReadZip64End(ArchiveInput& input, uint64_t end_offset, EndRecord* end) {
  uint8_t locator[zip64_locator::kSize];
  if (end_offset < zip64_locator::kSize ||
      !input.ReadAt(end_offset - zip64_locator::kSize, locator, sizeof locator) ||
      Get32(locator) != zip64_locator::kSignature) {
    // With no locator the classic values stand and the status is kOk.
    return {};
  }
  uint64_t record_offset = Get64(locator + zip64_locator::kRecordOffset);
  const uint64_t locator_offset = end_offset - zip64_locator::kSize;
  // Self-extractors may shift the whole archive: the record then sits right
  // before the locator, whatever the locator says.
  uint8_t record[zip64_end_record::kSize];
  bool found_record = false;
  // First the offset the locator gives, then the spot right before the locator; UINT64_MAX marks a
  // spot that would fall before the file's start.
  for (uint64_t candidate :
       {record_offset,
        locator_offset >= zip64_end_record::kSize ? locator_offset - zip64_end_record::kSize
                                                  : UINT64_MAX}) {
    // A candidate is skipped unless a whole ZIP64 record fits between it and the locator.
    if (candidate == UINT64_MAX || candidate > locator_offset ||
        locator_offset - candidate < zip64_end_record::kSize) {
      continue;
    }
    // The first candidate with the right signature wins, and record_offset is updated so that
    // central_end points at where the record really is.
    if (input.ReadAt(candidate, record, sizeof record) && Get32(record) == zip64_end_record::kSignature) {
      record_offset = candidate;
      found_record = true;
      break;
    }
  }
  if (!found_record) return Fail(ArchiveStatus::kNotZip, "ZIP64 end of central directory not found");
  if (Get32(record + zip64_end_record::kDisk) != 0 ||
      Get32(record + zip64_end_record::kDirectoryDisk) != 0) {
    return Fail(ArchiveStatus::kNotZip, "archives split over several disks are not supported");
  }
  end->count = Get64(record + zip64_end_record::kEntries);
  end->central_size = Get64(record + zip64_end_record::kDirectorySize);
  end->central_offset = Get64(record + zip64_end_record::kDirectoryOffset);
  // The central directory must end where the ZIP64 record starts, not at the classic end record.
  end->central_end = record_offset;
  end->zip64 = true;
  return {};
}

// The end of central directory record among the file's last bytes, and the
// ZIP64 end record when there is one.
ArchiveResult FindEnd(ArchiveInput& input, EndRecord* end, std::string* comment) {
  const uint64_t file_size = input.Size();
  if (file_size < end_record::kSize) return Fail(ArchiveStatus::kNotZip, "not a ZIP archive (too short)");
  // The end record can be followed only by its comment, so the last kSize + kMaxComment bytes (or
  // the whole file, if shorter) are enough to hold it.
  const size_t tail_size =
      static_cast<size_t>(std::min<uint64_t>(file_size, end_record::kSize + end_record::kMaxComment));
  std::vector<uint8_t> tail(tail_size);
  const uint64_t tail_start = file_size - tail_size;
  if (!input.ReadAt(tail_start, tail.data(), tail_size)) {
    return Fail(ArchiveStatus::kUnreadable, "cannot read the archive");
  }
  const std::optional<size_t> found = zip::FindEndRecord(tail.data(), tail.size());
  if (!found) {
    return Fail(ArchiveStatus::kNotZip, "not a ZIP archive (no end of central directory)");
  }
  const uint8_t* p = tail.data() + *found;
  const uint64_t end_offset = tail_start + *found;
  const zip::EndRecord record = zip::ReadEndRecord(p);
  // The ZIP64 mark says the ZIP64 record holds the disk numbers.
  for (uint16_t disk : {record.disk, record.directory_disk}) {
    // Only disk 0 or the ZIP64 mark passes; ReadZip64End checks the real disk numbers.
    if (disk != 0 && disk != zip::kZip64Mark16) {
      return Fail(ArchiveStatus::kNotZip, "archives split over several disks are not supported");
    }
  }
  comment->assign(reinterpret_cast<const char*>(p + end_record::kSize), record.comment_length);
  end->count = record.entries;
  end->central_size = record.directory_size;
  end->central_offset = record.directory_offset;
  // This stays as the directory's end unless ReadZip64End finds a ZIP64 record and moves it.
  end->central_end = end_offset;
  return ReadZip64End(input, end_offset, end);
}

// Reads the extra fields of a central header: ZIP64 sizes, the Unicode path
// and the AES record.
bool ParseExtra(const uint8_t* p, size_t length, ArchiveEntry* entry, uint32_t raw_compressed,
                uint32_t raw_size, uint32_t raw_offset, uint16_t raw_disk,
                std::string* unicode_name) {
  // Each field is a 2-byte id and a 2-byte size followed by its data. The loop stops when fewer
  // than 4 bytes remain.
  size_t pos = 0;
  while (pos + 4 <= length) {
    uint16_t id = Get16(p + pos);
    uint16_t size = Get16(p + pos + 2);
    pos += 4;
    if (size > length - pos) break;  // a cut last field is ignored, as writers pad oddly
    const uint8_t* data = p + pos;
    // ZIP64 extra: only the values whose 32-bit header field holds the mark are present, in the
    // order size, compressed size, local offset, disk. Example: with only the offset marked, the
    // first 8 bytes are the offset.
    if (id == 0x0001) {
      size_t at = 0;
      auto take = [&](uint64_t* value) {
        if (at + 8 > size) return false;
        *value = Get64(data + at);
        at += 8;
        return true;
      };
      if (raw_size == zip::kZip64Mark32 && !take(&entry->size)) return false;
      if (raw_compressed == zip::kZip64Mark32 && !take(&entry->compressed_size)) return false;
      if (raw_offset == zip::kZip64Mark32 && !take(&entry->local_offset)) return false;
      // The disk number's 4 bytes only have to be present; its value is not stored.
      if (raw_disk == zip::kZip64Mark16 && at + 4 > size) return false;
    } else if (id == 0x7075 && size >= 5 && data[0] == 1) {
      uint32_t name_crc = Get32(data + 1);
      uint32_t actual = Crc32(0, entry->raw_name.data(), entry->raw_name.size());
      std::string name(reinterpret_cast<const char*>(data + 5), size - 5);
      if (name_crc == actual && IsValidUtf8(name)) *unicode_name = std::move(name);
    } else if (id == 0x9901 && size >= 7) {
      // The AES field carries the actual compression method at byte 5.
      entry->aes_method = Get16(data + 5);
    }
    pos += size;
  }
  // Only a ZIP64 field too short for its marked values makes this false; unknown ids are skipped.
  return true;
}

// Where the central directory lies, checked against the end records and the
// archive's size: its start, and the bytes put in front of the archive.
ArchiveResult LocateCentralDirectory(const EndRecord& end, uint64_t file_size, Archive* archive) {
  // A central directory larger than everything before the end record cannot exist.
  if (end.central_size > end.central_end) {
    return Fail(ArchiveStatus::kNotZip, "central directory larger than the archive");
  }
  // The central directory ends where the end records start. When its
  // recorded offset says otherwise, data was put in front of the archive.
  const uint64_t central_start = end.central_end - end.central_size;
  if (end.central_offset > central_start) {
    return Fail(ArchiveStatus::kNotZip, "central directory offset points past its end");
  }
  // Example: central_end 1100 and central_size 100 give a start of 1000; a recorded offset of 800
  // means 200 bytes of prefix.
  archive->prefix = central_start - end.central_offset;
  archive->central_offset = central_start;
  // Each header takes at least kSize bytes, so the count can be at most central_size / kSize. A
  // non-ZIP64 directory with no entries but some bytes must hold at least one header's worth.
  if (end.count > end.central_size / central_header::kSize ||
      (end.count == 0 && end.central_size != 0 && !end.zip64 &&
       end.central_size < central_header::kSize)) {
    return Fail(ArchiveStatus::kNotZip, "entry count does not fit the central directory");
  }
  if (end.central_size > file_size) {
    return Fail(ArchiveStatus::kNotZip, "central directory larger than the archive");
  }
  // A 32-bit build cannot hold a central directory past its address space.
  if (end.central_size > SIZE_MAX / 4) {
    return Fail(ArchiveStatus::kNotZip, "central directory too large to read");
  }
  return {};
}

// One entry per central header, in directory order, names decoded. Kept as
// one body: the loop reads a header's fields at their offsets in the order
// the record lays them out, with each check where its field is read; split
// into phases, the offsets and the raw values the extra field needs would be
// passed from helper to helper.
ArchiveResult ReadCentralDirectory(ArchiveInput& input, const EndRecord& end, Archive* archive) {
  // The cast fits size_t because of the limit LocateCentralDirectory applies to central_size. The
  // reserve is bounded too, since the count cannot exceed central_size / kSize.
  std::vector<uint8_t> central(static_cast<size_t>(end.central_size));
  if (!central.empty() && !input.ReadAt(archive->central_offset, central.data(), central.size())) {
    return Fail(ArchiveStatus::kUnreadable, "cannot read the central directory");
  }
  archive->entries.reserve(static_cast<size_t>(end.count));
  size_t pos = 0;
  // Parsing stops at the first position without a header signature; the count check after the loop
  // catches a directory that ends early.
  while (pos + central_header::kSize <= central.size() &&
         Get32(central.data() + pos) == central_header::kSignature) {
    const uint8_t* p = central.data() + pos;
    const zip::CentralHeader header = zip::ReadCentralHeader(p);
    const size_t record = header.RecordSize();
    if (record > central.size() - pos) {
      return Fail(ArchiveStatus::kNotZip, "central directory entry runs past its end");
    }
    ArchiveEntry entry;
    entry.made_by = header.made_by;
    entry.flags = header.flags;
    entry.method = header.method;
    entry.dos_time = header.dos_time;
    entry.dos_date = header.dos_date;
    entry.crc = header.crc;
    entry.internal_attributes = header.internal_attributes;
    entry.external_attributes = header.external_attributes;
    entry.compressed_size = header.compressed_size;
    entry.size = header.size;
    entry.local_offset = header.local_offset;
    entry.raw_name.assign(reinterpret_cast<const char*>(p + central_header::kSize),
                          header.name_length);
    std::string unicode_name;
    // The raw 32-bit header values go along so ParseExtra knows which ones are ZIP64 marks; the
    // entry's fields already hold them and are overwritten from the extra field.
    if (!ParseExtra(p + central_header::kSize + header.name_length, header.extra_length, &entry,
                    header.compressed_size, header.size, header.local_offset, header.disk,
                    &unicode_name)) {
      return Fail(ArchiveStatus::kNotZip, "ZIP64 extra field too short");
    }
    if (header.disk != 0 && header.disk != zip::kZip64Mark16) {
      return Fail(ArchiveStatus::kNotZip, "archives split over several disks are not supported");
    }
    // A Unicode path field that passed its CRC check wins over the stored name.
    entry.name = !unicode_name.empty() ? unicode_name
                                       : DecodeName(entry.raw_name, entry.flags, entry.made_by);
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    // The central offsets do not include the prefix, so both sides of this comparison are in
    // archive-relative terms. The prefix is added only afterwards.
    if (entry.local_offset > end.central_offset) {
      return Fail(ArchiveStatus::kNotZip, "local header offset past the central directory");
    }
    entry.local_offset += archive->prefix;
    archive->entries.push_back(std::move(entry));
    pos += record;
  }
  // Writers that know no ZIP64 let the count wrap at 65,536.
  const uint64_t parsed = archive->entries.size();
  // Example: a non-ZIP64 archive with 70,000 parsed entries passes when the end record says 4,464
  // (70,000 - 65,536).
  if (parsed != end.count && !(!end.zip64 && parsed % 65536 == end.count)) {
    return Fail(ArchiveStatus::kNotZip, "central directory holds " + std::to_string(parsed) +
                                            " entries, the end record says " +
                                            std::to_string(end.count));
  }
  return {};
}

// Local headers: signature and name as in the central directory; they give
// where each entry's data starts. One read per entry covers the fixed part
// and the name, when the name has the length the central directory gives it.
ArchiveResult ReadLocalHeaders(ArchiveInput& input, Archive* archive) {
  const uint64_t central_start = archive->central_offset;
  std::vector<uint8_t> local;
  for (ArchiveEntry& entry : archive->entries) {
    const size_t wanted = local_header::kSize + entry.raw_name.size();
    local.resize(wanted);
    // At least the fixed part of the local header must lie before the central directory.
    if (entry.local_offset > central_start || central_start - entry.local_offset < local_header::kSize) {
      return Fail(ArchiveStatus::kNotZip,
                  "local header of " + entry.name + " is outside the archive");
    }
    // The read is clamped to what lies before the central directory, so a name running past it is
    // read short rather than failing the read.
    const size_t available =
        static_cast<size_t>(std::min<uint64_t>(wanted, central_start - entry.local_offset));
    if (!input.ReadAt(entry.local_offset, local.data(), available)) {
      return Fail(ArchiveStatus::kUnreadable, "cannot read the local header of " + entry.name);
    }
    size_t name_length = Get16(local.data() + local_header::kNameLength),
           extra_length = Get16(local.data() + local_header::kExtraLength);
    // The local name and extra lengths decide where the data starts; the local extra length can
    // differ from the central one.
    entry.data_offset = entry.local_offset + local_header::kSize + name_length + extra_length;
    // A bad signature is recorded on the entry instead of failing the archive. data_offset then
    // falls back to just past the fixed part, and the entry still takes part in the span check.
    if (Get32(local.data()) != local_header::kSignature) {
      entry.local_problem = "bad local header signature";
      entry.data_offset = entry.local_offset + local_header::kSize;
      continue;
    }
    if (entry.data_offset > central_start) {
      return Fail(ArchiveStatus::kNotZip,
                  "local header of " + entry.name + " is outside the archive");
    }
    // Mismatches against the central directory are recorded, not fatal, and only the first one
    // found is kept.
    if (name_length != entry.raw_name.size() ||
        std::memcmp(local.data() + local_header::kSize, entry.raw_name.data(), name_length) != 0) {
      entry.local_problem = "local header names another file";
    } else if (Get16(local.data() + local_header::kMethod) != entry.method) {
      entry.local_problem = "local header gives another compression method";
    }
  }
  return {};
}

// Data spans: in file order, each entry's data must end before the next
// local header and all of them before the central directory.
ArchiveResult CheckDataSpans(const Archive& archive) {
  std::vector<const ArchiveEntry*> order;
  order.reserve(archive.entries.size());
  // Pointers are sorted by local_offset, so the entries themselves stay in central directory
  // order.
  for (const ArchiveEntry& entry : archive.entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const ArchiveEntry* a, const ArchiveEntry* b) { return a->local_offset < b->local_offset; });
  for (size_t i = 0; i < order.size(); ++i) {
    const ArchiveEntry& entry = *order[i];
    uint64_t limit = i + 1 < order.size() ? order[i + 1]->local_offset : archive.central_offset;
    // Sorting puts equal offsets next to each other, so comparing neighbours finds every shared
    // start.
    if (i + 1 < order.size() && order[i + 1]->local_offset == entry.local_offset) {
      return Fail(ArchiveStatus::kOverlap,
                  "entries " + entry.name + " and " + order[i + 1]->name + " share their data");
    }
    // This is data_offset + compressed_size <= limit, written so it cannot overflow. Example:
    // data_offset 130, size 50 and limit 170 fail, since 130 > 170 - 50.
    if (entry.compressed_size > limit || entry.data_offset > limit - entry.compressed_size) {
      return Fail(ArchiveStatus::kOverlap,
                  "data of " + entry.name + " overlaps the next entry or the central directory");
    }
  }
  return {};
}

}  // namespace

ArchiveResult ReadArchive(ArchiveInput& input, Archive* archive) {
  // Only the entries are cleared. On a failure the archive may keep a comment, a prefix and the
  // entries parsed before the failing step.
  archive->entries.clear();
  EndRecord end;
  ArchiveResult result = FindEnd(input, &end, &archive->comment);
  if (result.status != ArchiveStatus::kOk) return result;
  result = LocateCentralDirectory(end, input.Size(), archive);
  if (result.status != ArchiveStatus::kOk) return result;
  result = ReadCentralDirectory(input, end, archive);
  if (result.status != ArchiveStatus::kOk) return result;
  result = ReadLocalHeaders(input, archive);
  if (result.status != ArchiveStatus::kOk) return result;
  return CheckDataSpans(*archive);
}

// DOS dates count years from 1980 and tm_year counts from 1900, hence + 80. DOS months start at 1
// and tm_mon at 0, and the seconds field stores seconds halved.
int64_t DosTimeToUnix(uint16_t dos_date, uint16_t dos_time) {
  struct tm parts {};
  parts.tm_year = ((dos_date >> 9) & 0x7F) + 80;
  parts.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
  parts.tm_mday = dos_date & 0x1F;
  parts.tm_hour = (dos_time >> 11) & 0x1F;
  parts.tm_min = (dos_time >> 5) & 0x3F;
  parts.tm_sec = (dos_time & 0x1F) * 2;
  // -1 lets mktime decide whether daylight saving time applies.
  parts.tm_isdst = -1;
  time_t t = mktime(&parts);
  // mktime's -1 error value becomes 0, as the header promises.
  return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

}  // namespace qd::ziplib
