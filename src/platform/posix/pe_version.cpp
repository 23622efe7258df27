#include "platform/posix/pe_version.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qd {
namespace {

constexpr uint32_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr uint32_t kVersionResourceName = 1;   // VS_VERSION_INFO
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;

// Little-endian reads that fail instead of running past the data: bytes in
// memory, or a range of a file read piece by piece through a window, so
// that only the headers and the resource tree are ever read, however large
// the file.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data), size_(data.size()) {}
  Bytes(const ImageRead* read, uint64_t base, uint64_t size)
      : read_(read), base_(base), size_(size) {}
  uint64_t Size() const { return size_; }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  std::optional<uint16_t> U16(uint64_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(View(offset, 2));
    if (p == nullptr) return std::nullopt;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  std::optional<uint32_t> U32(uint64_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(View(offset, 4));
    if (p == nullptr) return std::nullopt;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  // The bytes at `offset`, as many of `length` as there are; valid until
  // the next read.
  std::string_view Slice(uint64_t offset, uint64_t length) const {
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    if (read_ == nullptr)
      return data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    const char* at = View(offset, static_cast<size_t>(length));
    return at == nullptr ? std::string_view() : std::string_view(at, static_cast<size_t>(length));
  }
  // The range `length` bytes from `offset`, as bytes of its own.
  Bytes Range(uint64_t offset, uint64_t length) const {
    if (read_ == nullptr) return Bytes(Slice(offset, length));
    return Bytes(read_, base_ + offset, length);
  }

 private:
  // `length` bytes at `offset` (inside the data), or null when the file
  // gives fewer.
  const char* View(uint64_t offset, size_t length) const {
    if (read_ == nullptr) return data_.data() + offset;
    const uint64_t at = base_ + offset;
    if (at < window_start_ || at - window_start_ + length > window_.size()) {
      constexpr size_t kWindow = 64 * 1024;
      window_start_ = at;
      window_ = (*read_)(at, std::max(length, kWindow));
      if (window_.size() < length) return nullptr;
    }
    return window_.data() + (at - window_start_);
  }

  std::string_view data_;
  const ImageRead* read_ = nullptr;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  mutable uint64_t window_start_ = 0;
  mutable std::string window_;
};

struct Section {
  uint32_t virtual_address;
  uint32_t mapped_size;  // bytes of the section backed by the file
  uint32_t raw_offset;
};

// The file offset of `length` bytes at `rva`, when one section holds them
// all and they lie inside the file.
std::optional<uint64_t> FileOffset(const Bytes& file, const std::vector<Section>& sections,
                                   uint32_t rva, uint32_t length) {
  for (const Section& section : sections) {
    if (rva < section.virtual_address) continue;
    uint64_t inside = static_cast<uint64_t>(rva) - section.virtual_address;
    if (inside > section.mapped_size || length > section.mapped_size - inside) continue;
    uint64_t offset = static_cast<uint64_t>(section.raw_offset) + inside;
    if (!file.Has(offset, length)) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

// The bytes from `rva` to the end of the section that holds it, as far as
// the file goes.
std::optional<Bytes> SectionTail(const Bytes& file, const std::vector<Section>& sections,
                                 uint32_t rva) {
  for (const Section& section : sections) {
    if (rva < section.virtual_address) continue;
    uint64_t inside = static_cast<uint64_t>(rva) - section.virtual_address;
    if (inside >= section.mapped_size) continue;
    uint64_t offset = static_cast<uint64_t>(section.raw_offset) + inside;
    if (offset >= file.Size()) return std::nullopt;
    uint64_t length = section.mapped_size - inside;
    if (length > file.Size() - offset) length = file.Size() - offset;
    return file.Range(offset, length);
  }
  return std::nullopt;
}

struct DirectoryEntry {
  uint32_t name;    // an id, or a name offset with the high bit set
  uint32_t target;  // a data entry offset, or a subdirectory with the high bit set
};

// The entries of the resource directory at `offset` inside the resource
// data `tree`.
std::optional<std::vector<DirectoryEntry>> ReadDirectory(const Bytes& tree, uint64_t offset) {
  auto named = tree.U16(offset + 12);
  auto ids = tree.U16(offset + 14);
  if (!named || !ids) return std::nullopt;
  uint64_t count = static_cast<uint64_t>(*named) + *ids;
  if (!tree.Has(offset + 16, count * 8)) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = offset + 16 + i * 8;
    entries.push_back({*tree.U32(at), *tree.U32(at + 4)});
  }
  return entries;
}

constexpr uint32_t kHighBit = 0x80000000u;

bool IsSubdirectory(const DirectoryEntry& entry) { return (entry.target & kHighBit) != 0; }
uint32_t TargetOffset(const DirectoryEntry& entry) { return entry.target & ~kHighBit; }

std::optional<DirectoryEntry> FindId(const std::vector<DirectoryEntry>& entries, uint32_t id) {
  for (const DirectoryEntry& entry : entries)
    if (entry.name == id) return entry;  // ids never carry the high bit
  return std::nullopt;
}

// VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO"
// in UTF-16 with its terminator, padding to 32 bits, then the fixed record.
// `declared` is the data's size (block holds its first bytes, at most 64 KiB).
std::optional<FixedFileVersion> ReadVersionBlock(std::string_view block, uint64_t declared) {
  Bytes bytes(block);
  auto length = bytes.U16(0);
  auto value_length = bytes.U16(2);
  if (!length || !value_length) return std::nullopt;
  static constexpr char kKey[] = "VS_VERSION_INFO";
  constexpr size_t kKeyChars = sizeof kKey;  // with the terminator
  constexpr size_t kKeyOffset = 6;
  constexpr size_t kValueOffset = (kKeyOffset + kKeyChars * 2 + 3) & ~size_t{3};
  if (*length > declared || *length < kValueOffset + kFixedInfoSize) return std::nullopt;
  if (*value_length < kFixedInfoSize) return std::nullopt;
  for (size_t i = 0; i < kKeyChars; ++i) {
    auto c = bytes.U16(kKeyOffset + i * 2);
    if (!c || *c != static_cast<unsigned char>(kKey[i])) return std::nullopt;
  }
  if (bytes.U32(kValueOffset) != kFixedInfoSignature) return std::nullopt;
  FixedFileVersion version;
  version.block_size = *length;
  version.file_version_ms = *bytes.U32(kValueOffset + 8);
  version.file_version_ls = *bytes.U32(kValueOffset + 12);
  return version;
}

// Where the headers put the resource tree and the section table.
struct ImageLayout {
  uint32_t resource_rva = 0;
  uint64_t section_table = 0;  // file offset
  uint16_t section_count = 0;
};

// The DOS stub's pointer to the PE headers, the COFF header and the
// optional header's data directories.
std::optional<ImageLayout> ReadHeaders(const Bytes& file) {
  if (!file.Has(0, 64) || file.Slice(0, 2) != "MZ") return std::nullopt;
  uint64_t pe = *file.U32(0x3C);
  if (!file.Has(pe, 24) || file.Slice(pe, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;

  // COFF header.
  ImageLayout layout;
  layout.section_count = *file.U16(pe + 6);
  uint16_t optional_size = *file.U16(pe + 20);
  uint64_t optional_header = pe + 24;
  if (!file.Has(optional_header, optional_size)) return std::nullopt;
  layout.section_table = optional_header + optional_size;

  // The optional header: the data directories sit further in for PE32+.
  auto magic = file.U16(optional_header);
  if (!magic) return std::nullopt;
  uint64_t count_field, directories;
  if (*magic == 0x10B) {
    count_field = 92;
    directories = 96;
  } else if (*magic == 0x20B) {
    count_field = 108;
    directories = 112;
  } else {
    return std::nullopt;
  }
  constexpr uint64_t kResourceDirectory = 2;
  if (optional_size < directories + (kResourceDirectory + 1) * 8) return std::nullopt;
  uint32_t directory_count = *file.U32(optional_header + count_field);
  if (directory_count <= kResourceDirectory) return std::nullopt;
  layout.resource_rva = *file.U32(optional_header + directories + kResourceDirectory * 8);
  uint32_t resource_size = *file.U32(optional_header + directories + kResourceDirectory * 8 + 4);
  if (layout.resource_rva == 0 || resource_size < 16) return std::nullopt;
  return layout;
}

std::optional<std::vector<Section>> ReadSections(const Bytes& file, const ImageLayout& layout) {
  if (!file.Has(layout.section_table, static_cast<uint64_t>(layout.section_count) * 40))
    return std::nullopt;
  std::vector<Section> sections;
  sections.reserve(layout.section_count);
  for (uint16_t i = 0; i < layout.section_count; ++i) {
    uint64_t at = layout.section_table + static_cast<uint64_t>(i) * 40;
    uint32_t virtual_size = *file.U32(at + 8);
    uint32_t virtual_address = *file.U32(at + 12);
    uint32_t raw_size = *file.U32(at + 16);
    uint32_t raw_offset = *file.U32(at + 20);
    // The loader maps the raw data up to the section's virtual size; the
    // rest of the raw size is file-alignment padding.
    uint32_t mapped = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
    sections.push_back({virtual_address, mapped, raw_offset});
  }
  return sections;
}

// The data entry of the version resource: type RT_VERSION, name
// VS_VERSION_INFO, its first language. Offsets in the tree are relative to
// its start.
std::optional<uint64_t> FindVersionDataEntry(const Bytes& tree) {
  auto types = ReadDirectory(tree, 0);
  if (!types) return std::nullopt;
  auto type = FindId(*types, kResourceTypeVersion);
  if (!type || !IsSubdirectory(*type)) return std::nullopt;

  auto names = ReadDirectory(tree, TargetOffset(*type));
  if (!names) return std::nullopt;
  auto name = FindId(*names, kVersionResourceName);
  if (!name || !IsSubdirectory(*name)) return std::nullopt;

  auto languages = ReadDirectory(tree, TargetOffset(*name));
  if (!languages || languages->empty()) return std::nullopt;
  const DirectoryEntry& language = languages->front();
  if (IsSubdirectory(language)) return std::nullopt;  // the tree has three levels
  return TargetOffset(language);
}

std::optional<FixedFileVersion> ParseImage(const Bytes& file) {
  auto layout = ReadHeaders(file);
  if (!layout) return std::nullopt;
  auto sections = ReadSections(file, *layout);
  if (!sections) return std::nullopt;

  // The resource tree's data entries hold RVAs. The directory's size is not
  // trusted (linkers round it); the section's bounds are.
  auto tree = SectionTail(file, *sections, layout->resource_rva);
  if (!tree) return std::nullopt;
  auto data_entry = FindVersionDataEntry(*tree);
  if (!data_entry) return std::nullopt;

  // IMAGE_RESOURCE_DATA_ENTRY: the RVA and size of the resource data.
  auto data_rva = tree->U32(*data_entry);
  auto data_size = tree->U32(*data_entry + 4);
  if (!data_rva || !data_size || *data_size == 0) return std::nullopt;
  auto data = FileOffset(file, *sections, *data_rva, *data_size);
  if (!data) return std::nullopt;
  // The block's own length is 16 bits: no more of the data is looked at.
  const uint64_t looked_at = std::min<uint64_t>(*data_size, 0x10000);
  std::string_view block = file.Slice(*data, looked_at);
  return block.size() == looked_at ? ReadVersionBlock(block, *data_size) : std::nullopt;
}

}  // namespace

std::optional<FixedFileVersion> ParsePeVersion(std::string_view image) {
  return ParseImage(Bytes(image));
}

std::optional<FixedFileVersion> ParsePeVersion(uint64_t size, const ImageRead& read) {
  return ParseImage(Bytes(&read, 0, size));
}

}  // namespace qd
