// Files for a fuzz target that reads records or a package: every path names
// the one file held in memory (a plain file), reads of it are counted and
// checked against the most the reader may ask for, and writes replace it.
// Anything else reaches the real files, which a target leaves alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "../support_lib/forwarding_files.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"

namespace qd::testing {

class MemoryFile final : public ForwardingFiles {
 public:
  MemoryFile(std::string_view bytes, uint64_t largest_read)
      : ForwardingFiles(Unused()), bytes_(bytes), largest_read_(largest_read) {}

  std::optional<uint32_t> Attributes(const std::string&) override { return kAttrArchive; }
  std::optional<uint64_t> FileSize(const std::string&) override { return bytes_.size(); }
  std::string ReadPart(const std::string&, uint64_t offset, size_t size) override {
    if (size > largest_read_) {
      std::fprintf(stderr, "a read of %zu bytes, more than %llu\n", size,
                   static_cast<unsigned long long>(largest_read_));
      std::abort();
    }
    ++reads;
    if (offset >= bytes_.size()) return "";
    return bytes_.substr(static_cast<size_t>(offset), size);
  }
  void WriteAll(const std::string&, const std::string& bytes) override { bytes_ = bytes; }
  // The one file, through a handle as the records are read and written.
  std::unique_ptr<OwnFile> OpenOwn(const std::string& path, OwnOpen how) override {
    if (how == OwnOpen::kReplace) bytes_.clear();
    return std::make_unique<Handle>(*this, path);
  }
  void Rename(const std::string&, const std::string&) override {}
  void Delete(const std::string&) override {}

  const std::string& Bytes() const { return bytes_; }
  int reads = 0;

 private:
  class Handle final : public OwnFile {
   public:
    Handle(MemoryFile& file, std::string path) : file_(file), path_(std::move(path)) {}
    uint64_t Size() override { return file_.bytes_.size(); }
    std::string Read(uint64_t offset, size_t size) override {
      return file_.ReadPart(path_, offset, size);
    }
    void Append(const std::string& bytes) override { file_.bytes_ += bytes; }
    void Truncate() override { file_.bytes_.clear(); }
    void Flush() override {}
    bool IsAt(const std::string&) override { return true; }

   private:
    MemoryFile& file_;
    std::string path_;
  };

  static Files& Unused() {
    static const DriveTable no_drives = DriveTable::Parse("");
    static PosixFiles files(no_drives);
    return files;
  }
  std::string bytes_;
  uint64_t largest_read_;
};

}  // namespace qd::testing
