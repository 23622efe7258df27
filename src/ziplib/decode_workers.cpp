#include "ziplib/decode_workers.h"

#include <algorithm>
#include <cstdlib>

#include "ziplib/unzip_request.h"

namespace qd::ziplib {
namespace {

std::atomic<int> g_worker_threads{-1};

}  // namespace

// QDLULIR_UNZIP_THREADS overrides the count, for measurements.
int WorkerThreads() {
  int configured = g_worker_threads.load();
  if (configured >= 0) return configured;
  if (const char* text = std::getenv("QDLULIR_UNZIP_THREADS"); text != nullptr && *text != '\0') {
    return std::clamp(std::atoi(text), 0, 16);
  }
  unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return static_cast<int>(std::min(cores, 4u));
}

void SetWorkerThreadsForTesting(int threads) { g_worker_threads.store(threads); }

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
