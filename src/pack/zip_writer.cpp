/*
 * Writes a ZIP archive to a file in one pass, without Zip64. Each Add writes an entry's local
 * header with its CRC-32 and sizes blank, streams the source through raw deflate into the file,
 * then seeks back to fill those fields, and keeps the entry. Finish writes the central directory
 * and the end record from the kept entries and closes the file. So the calls go: constructor, then
 * Add for each entry, then Finish once. Sizes, offsets and counts are checked against kMaxZipBytes
 * and kMaxZipEntries, because their fields are 32 and 16 bits wide.
 */
#include "pack/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <stdexcept>

#include "checksum/crc32.h"
#include "zipformat/zip_layout.h"

namespace qd::pack {
namespace {

constexpr uint16_t kVersion = 20;         // deflate; made by MS-DOS, as Windows tools do
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagUtf8 = 0x0800;    // the name is UTF-8
constexpr uint32_t kDosArchive = 0x20;    // the external attributes of a plain file
// Output buffer for deflate, written to the file each time it fills.
constexpr size_t kOutPiece = 1 << 16;

// Little-endian, like every ZIP field: 0x1234 appends 0x34, then 0x12.
void Append16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void Append32(std::string& out, uint32_t value) {
  Append16(out, static_cast<uint16_t>(value & 0xFFFF));
  Append16(out, static_cast<uint16_t>(value >> 16));
}

// Sets the UTF-8 flag: a name whose bytes are all below 0x80 gets no flag.
bool Ascii(const std::string& name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    // Raw deflate, the best compression: a package is made once and fetched
    // by every workstation.
    ready = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    // Only a stream that was initialised is ended.
    if (ready) deflateEnd(&stream);
  }
};

// The local header of the entry `name`, its CRC-32 and sizes left blank to
// be written once known.
std::string LocalHeader(const std::string& name, DosTime when, uint16_t flags) {
  std::string header;
  Append32(header, zip::local_header::kSignature);
  Append16(header, kVersion);
  Append16(header, flags);
  Append16(header, kMethodDeflate);
  Append16(header, when.time);
  Append16(header, when.date);
  Append32(header, 0);  // CRC-32 and sizes, written once known
  Append32(header, 0);
  Append32(header, 0);
  Append16(header, static_cast<uint16_t>(name.size()));
  Append16(header, 0);
  header += name;
  return header;
}

}  // namespace

// Uses the local time zone. A time before 1980, which DOS dates cannot hold, or a failed
// conversion gives a default DosTime. Seconds are halved: 14:30:15 gives (14 << 11) | (30 << 5) |
// 7 = 29639. The date packs years since 1980, the month counted from 1, and the day.
DosTime ToDosTime(int64_t seconds_since_epoch) {
  const std::time_t when = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr || local.tm_year < 80) return {};
  DosTime dos;
  dos.time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  dos.date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                   local.tm_mday);
  return dos;
}

ZipWriter::ZipWriter(const std::string& path)
    : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
  Check("creare");
}

void ZipWriter::Check(const char* what) {
  // The stream's failure state stays set, so a later Check also reports an earlier failure.
  if (!out_) throw std::runtime_error(std::string("impossibile ") + what + " " + path_);
}

void ZipWriter::Put(const std::string& bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check("scrivere");
  // written_ is the file's length so far and gives each entry's offset. FillLocalHeader overwrites
  // bytes in place and so does not add to it.
  written_ += bytes.size();
}

void ZipWriter::Add(const std::string& name, DosTime when, const Source& source) {
  Entry entry = NewEntry(name, when);
  Put(LocalHeader(name, when, entry.flags));
  const Deflated deflated = PutDeflated(name, source);
  // Checked only after the data is written, because the sizes are known only then. The entry is
  // not kept, and the file is left incomplete.
  if (deflated.size > kMaxZipBytes || deflated.compressed > kMaxZipBytes)
    throw TooLargeForZip(name + " supera 4 GiB");
  entry.crc = deflated.crc;
  entry.size = deflated.size;
  entry.compressed = deflated.compressed;
  FillLocalHeader(entry);
  entries_.push_back(std::move(entry));
}

ZipWriter::Entry ZipWriter::NewEntry(const std::string& name, DosTime when) const {
  // The name must be non-empty and fit the 16-bit name length field.
  if (name.empty() || name.size() > 0xFFFF) throw std::runtime_error("nome di voce non valido: " + name);
  if (entries_.size() == kMaxZipEntries)
    throw TooLargeForZip("troppe voci per un pacchetto (al più 65535)");
  // CRC-32 and sizes start at 0 and are set by Add; the offset is where the local header is about
  // to be written.
  Entry entry{name, when, static_cast<uint16_t>(Ascii(name) ? 0 : kFlagUtf8), 0, 0, 0, written_};
  if (entry.offset > kMaxZipBytes) throw TooLargeForZip("il pacchetto supera 4 GiB");
  return entry;
}

ZipWriter::Deflated ZipWriter::PutDeflated(const std::string& name, const Source& source) {
  Deflater deflater;
  if (!deflater.ready) throw std::runtime_error("zlib non inizializzato");
  std::string piece(kOutPiece, '\0');
  Deflated deflated;
  // Deflates what is in the stream's input, writing what comes out.
  auto pump = [&](int flush) {
    int status = Z_OK;
    // deflate has taken all its input only once it leaves room in the output, so the loop repeats
    // while the buffer comes back full. With Z_FINISH it repeats until the stream ends.
    do {
      deflater.stream.next_out = reinterpret_cast<Bytef*>(piece.data());
      deflater.stream.avail_out = static_cast<uInt>(piece.size());
      status = deflate(&deflater.stream, flush);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("errore di zlib in " + name);
      const size_t produced = piece.size() - deflater.stream.avail_out;
      Put(piece.substr(0, produced));
      deflated.compressed += produced;
    } while (deflater.stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  source([&](const char* data, size_t size) {
    while (size > 0) {
      // avail_in is a uInt, so large pieces go in chunks of at most 1 GiB. The CRC-32 covers the
      // uncompressed bytes.
      const uInt take = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      deflated.crc = Crc32(deflated.crc, data, take);
      deflater.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      deflater.stream.avail_in = take;
      pump(Z_NO_FLUSH);
      deflated.size += take;
      data += take;
      size -= take;
    }
  });
  // Flushes what deflate still holds and ends the stream; compressed then counts every byte
  // written for the entry.
  pump(Z_FINISH);
  return deflated;
}

void ZipWriter::FillLocalHeader(const Entry& entry) {
  std::string fields;
  Append32(fields, entry.crc);
  Append32(fields, static_cast<uint32_t>(entry.compressed));
  Append32(fields, static_cast<uint32_t>(entry.size));
  // kCrc is the CRC-32 field's place in the local header, and the three fields follow in ZIP
  // order, compressed size before size. Seeking back to the end keeps the next Put appending.
  out_.seekp(static_cast<std::streamoff>(entry.offset + zip::local_header::kCrc));
  out_.write(fields.data(), static_cast<std::streamsize>(fields.size()));
  out_.seekp(0, std::ios::end);
  Check("scrivere");
}

// Each entry gives 46 fixed bytes and its name, repeating its local header's flags, time, CRC-32
// and sizes, plus its offset; start is where the directory begins.
void ZipWriter::Finish() {
  const uint64_t start = written_;
  std::string directory;
  for (const Entry& entry : entries_) {
    Append32(directory, zip::central_header::kSignature);
    Append16(directory, kVersion);  // made by
    Append16(directory, kVersion);  // needed
    Append16(directory, entry.flags);
    Append16(directory, kMethodDeflate);
    Append16(directory, entry.when.time);
    Append16(directory, entry.when.date);
    Append32(directory, entry.crc);
    Append32(directory, static_cast<uint32_t>(entry.compressed));
    Append32(directory, static_cast<uint32_t>(entry.size));
    Append16(directory, static_cast<uint16_t>(entry.name.size()));
    Append16(directory, 0);  // extra field
    Append16(directory, 0);  // comment
    Append16(directory, 0);  // disk
    Append16(directory, 0);  // internal attributes
    Append32(directory, kDosArchive);
    Append32(directory, static_cast<uint32_t>(entry.offset));
    directory += entry.name;
  }
  if (start + directory.size() > kMaxZipBytes) throw TooLargeForZip("il pacchetto supera 4 GiB");
  Put(directory);
  std::string end;
  Append32(end, zip::end_record::kSignature);
  Append16(end, 0);
  Append16(end, 0);
  // The entry count on this disk and in total, both 16 bits wide.
  Append16(end, static_cast<uint16_t>(entries_.size()));
  Append16(end, static_cast<uint16_t>(entries_.size()));
  Append32(end, static_cast<uint32_t>(directory.size()));
  Append32(end, static_cast<uint32_t>(start));
  Append16(end, 0);
  Put(end);
  // Closing flushes the buffer, so a late write failure shows up here.
  out_.close();
  Check("chiudere");
}

}  // namespace qd::pack
