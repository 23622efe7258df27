// Fuzz target for the unzip library's archive reader: the end records and
// central directory, local header checks, decoding of every entry (stored,
// deflated, traditionally encrypted with a fixed password), text conversion
// and the entry-name checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "checksum/crc32.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_records.h"
#include "ziplib/unzip_request.h"
#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_names.h"

namespace {

class CountingSink : public qd::ziplib::ByteSink {
 public:
  bool Put(const uint8_t* data, size_t length, std::string*) override {
    total += length;
    crc = qd::Crc32(crc, data, length);
    return true;
  }
  uint64_t total = 0;
  uint32_t crc = 0;
};

int32_t OnText(const char*, uint32_t) { return 0; }
int32_t OnService(const char*, uint32_t) { return 0; }
int32_t OnOverwrite(const char*) { return kOverwriteAll; }
int32_t OnPassword(char* buffer, int32_t, const char*, const char*) {
  std::memcpy(buffer, "password", 8);
  return 0;
}
void OnEntry(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
             const char* path, const char* method, uint32_t, int32_t) {
  if (path == nullptr || method == nullptr) __builtin_trap();
}

// Whole requests on the input: listing, testing and extracting into a
// scratch folder, which must afterwards hold nothing outside itself.
void RunRequests(const uint8_t* data, size_t size) {
  // Removed again when the process ends normally.
  struct Scratch {
    Scratch() {
      std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
      path = base + "/qd-zip-fuzz-" + std::to_string(getpid());
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Scratch scratch_folder;
  const std::string& scratch = scratch_folder.path;
  static const std::string archive = scratch + "/in.zip";
  static const std::string out = scratch + "/box/out";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(out);
  {
    std::ofstream file(archive, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qd::ziplib::SetWorkerThreadsForTesting(0);
  static UnzipNameList include{}, exclude{};
  include.Names[0] = "";
  exclude.Names[0] = "";
  UnzipCallbacks callbacks{};
  callbacks.Text = OnText;
  callbacks.Overwrite = OnOverwrite;
  callbacks.Password = OnPassword;
  callbacks.Entry = OnEntry;
  callbacks.Service = OnService;
  for (int mode = 0; mode < 3; ++mode) {
    UnzipOptions options{};
    options.ListOnly = mode == 0;
    options.TestZip = mode == 1;
    options.UseFolderNames = 1;
    options.ConvertCRToCRLF = 1;
    options.PromptToOverwrite = 1;
    options.MessageLevel = 2;
    options.ArchivePath = archive.c_str();
    options.DestinationFolder = out.c_str();
    qd::ziplib::ExecuteRequest(0, &include, 0, &exclude, &options, &callbacks);
  }
  for (const auto& entry : std::filesystem::directory_iterator(scratch + "/box")) {
    if (entry.path().filename() != "out") __builtin_trap();  // written outside the destination
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qd::ziplib;
  static DecodeBuffers buffers;
  static DecodeBuffers zlib_only(false);
  MemoryInput input(data, size);
  Archive archive;
  if (ReadArchive(input, &archive).status != ArchiveStatus::kOk) return 0;
  // Requests only for archives that parse and are small: the rest is the
  // reader's alone.
  if (archive.entries.size() <= 64 && size <= 64 * 1024) RunRequests(data, size);
  int decoded = 0;
  for (const ArchiveEntry& entry : archive.entries) {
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
    EntryNameMatch("*a?b*/*", entry.name, entry.name.size() % 2 == 0);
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
    const std::optional<ZipCrypto> start = state ? std::optional<ZipCrypto>(crypto) : std::nullopt;
    CountingSink counter;
    CrLfSink text(&counter, entry.MarkedText());
    DecodeResult result = DecodeEntry(input, entry, state, &text, &buffers);
    if (result.status == DecodeStatus::kOk && counter.total < entry.size) __builtin_trap();
    // The fast inflate with zlib behind it decides as zlib alone does, to
    // the message, and a whole entry is the same bytes (what a failed one
    // handed over is thrown away).
    if (start) crypto = *start;
    CountingSink zlib_counter;
    DecodeResult zlib_result = DecodeEntry(input, entry, state, &zlib_counter, &zlib_only);
    CountingSink raw_counter;
    if (start) crypto = *start;
    DecodeResult raw_result = DecodeEntry(input, entry, state, &raw_counter, &buffers);
    if (raw_result.status != zlib_result.status || raw_result.message != zlib_result.message ||
        (zlib_result.status == DecodeStatus::kOk &&
         (raw_counter.total != zlib_counter.total || raw_counter.crc != zlib_counter.crc))) {
      __builtin_trap();
    }
  }
  return 0;
}
