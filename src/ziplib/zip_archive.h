// Reading the structure of a ZIP archive: the end records (ZIP64 included),
// the central directory and each entry's local header. The central directory
// is trusted for the entry list; local headers are checked against it, and
// the entries' data spans must neither overlap nor reach into the central
// directory. Every count and size is checked against the file's size before
// anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qd::ziplib {

// Random-access reading of the archive. ReadAt may be called from several
// threads at once.
class ArchiveInput {
 public:
  virtual ~ArchiveInput() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly `length` bytes at `offset`; false when they are not all there.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
};

// An archive held in memory (tests, fuzzing). The bytes must outlive it.
class MemoryInput : public ArchiveInput {
 public:
  MemoryInput(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kMethodAes = 99;

inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;
inline constexpr uint16_t kFlagStrongEncryption = 1 << 6;
inline constexpr uint16_t kFlagUtf8 = 1 << 11;

struct ArchiveEntry {
  std::string raw_name;  // the name's bytes as stored
  std::string name;      // the name in UTF-8, "\" turned into "/"
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;  // of the local header, prefix already added
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint16_t aes_method = 0;  // the real method of an AES entry
  // Filled by the local header check.
  uint64_t data_offset = 0;
  std::string local_problem;  // why the local header is unusable; empty when fine

  bool Encrypted() const { return (flags & kFlagEncrypted) != 0 || method == kMethodAes; }
  bool Folder() const;
  bool Link() const;
  bool MarkedText() const { return (internal_attributes & 1) != 0; }
  // Unix permission bits when the entry was written on a Unix system, else 0.
  uint32_t UnixMode() const;
};

struct Archive {
  std::vector<ArchiveEntry> entries;  // in central directory order
  std::string comment;            // raw bytes
  uint64_t central_offset = 0;    // where the central directory starts
  uint64_t prefix = 0;            // bytes before the archive proper (self-extractors)
};

enum class ArchiveStatus { kOk, kUnreadable, kNotZip, kOverlap };

struct ArchiveResult {
  ArchiveStatus status = ArchiveStatus::kOk;
  std::string message;
};

// Reads the central directory and checks every local header and data span.
ArchiveResult ReadArchive(ArchiveInput& input, Archive* archive);

// An entry's DOS date and time taken as local time, as the system's clock
// counts it, in seconds since 1970 (UTC); 0 when the system cannot say.
int64_t DosTimeToUnix(uint16_t dos_date, uint16_t dos_time);

// The name of a compression method for listings ("Stored", "Deflated", ...).
const char* MethodName(const ArchiveEntry& entry);

// Text conversions of names and comments.
std::string Cp437ToUtf8(const std::string& bytes);
bool IsValidUtf8(const std::string& bytes);
// The length of the well-formed UTF-8 character at `at` (which must be
// inside `bytes`), its code point in `code` when given; 0 when the bytes
// there are none (a stray or missing continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF).
size_t Utf8SequenceAt(const std::string& bytes, size_t at, uint32_t* code);

}  // namespace qd::ziplib
