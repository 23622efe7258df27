// Fuzz target for the unzip library's archive reader: the end records and
// central directory, local header checks, decoding of every entry (stored,
// deflated, traditionally encrypted with a fixed password), text conversion
// and the entry-name checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_names.h"

namespace {

class CountingSink : public qd::ziplib::ByteSink {
 public:
  bool Put(const uint8_t*, size_t length, std::string*) override {
    total += length;
    return true;
  }
  uint64_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qd::ziplib;
  static DecodeBuffers buffers;
  MemoryInput input(data, size);
  Archive archive;
  if (ReadArchive(input, &archive).status != ArchiveStatus::kOk) return 0;
  int decoded = 0;
  for (const ZipEntry& entry : archive.entries) {
    OutputPath path;
    for (bool folders : {false, true}) {
      std::string problem = MakeOutputPath(entry.name, entry.Folder(), folders, folders, &path);
      // A name that passes never climbs out of the destination.
      if (problem.empty()) {
        for (const std::string& part : path.folders) {
          if (part.empty() || part == ".." || part.find('/') != std::string::npos) __builtin_trap();
        }
        if (path.file == ".." || path.file.find('/') != std::string::npos) __builtin_trap();
      }
    }
    WildcardMatch("*a?b*/*", entry.name, entry.name.size() % 2 == 0);
    (void)MethodName(entry);
    if (!entry.local_problem.empty() || entry.size > MaxDecodedSize(entry) ||
        entry.size > (4u << 20)) {
      continue;
    }
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) continue;
    if (++decoded > 16) break;
    ZipCrypto crypto("");
    ZipCrypto* state = nullptr;
    if (entry.Encrypted()) {
      uint8_t header[kEncryptionHeaderSize];
      if (!input.ReadAt(entry.data_offset, header, sizeof header)) continue;
      if (!CheckPassword(entry, header, "password", &crypto)) continue;
      state = &crypto;
    }
    CountingSink counter;
    CrLfSink text(&counter, entry.MarkedText());
    DecodeResult result = DecodeEntry(input, entry, state, &text, &buffers);
    if (result.status == DecodeStatus::kOk && counter.total < entry.size) __builtin_trap();
  }
  return 0;
}
