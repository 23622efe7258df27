#include "ziplib/decode_workers.h"

namespace qd::ziplib {
namespace {

// Writes decoded bytes to a temporary file.
class FileSink : public ByteSink {
 public:
  explicit FileSink(OutputFile* file) : file_(file) {}
  bool Put(const uint8_t* data, size_t length, std::string* error) override {
    return file_->Write(data, length, error);
  }

 private:
  OutputFile* file_;
};

class NullSink : public ByteSink {
 public:
  bool Put(const uint8_t*, size_t, std::string*) override { return true; }
};

}  // namespace

void DecodeJob(ArchiveInput& input, Job* job, DecodeBuffers* buffers,
               const std::atomic<bool>* stop) {
  ZipCrypto* crypto = job->crypto ? &*job->crypto : nullptr;
  if (job->folder == nullptr) {
    NullSink sink;
    job->result = DecodeEntry(input, *job->entry, crypto, &sink, buffers, stop);
    return;
  }
  std::string error;
  std::unique_ptr<OutputFile> file = job->folder->NewFile(job->mode, &error);
  if (file == nullptr) {
    job->result = {DecodeStatus::kSinkFailed, error};
    return;
  }
  FileSink file_sink(file.get());
  CrLfSink text_sink(&file_sink, job->entry->MarkedText());
  ByteSink* sink = job->convert ? static_cast<ByteSink*>(&text_sink) : &file_sink;
  job->result = DecodeEntry(input, *job->entry, crypto, sink, buffers, stop);
  // Named only now that the CRC matched; a file left unnamed disappears.
  if (job->result.status == DecodeStatus::kOk &&
      (!file->Finish(job->mtime, &error) || !file->Commit(job->final_name, &error))) {
    job->result = {DecodeStatus::kSinkFailed, error};
  }
}

}  // namespace qd::ziplib
