/*
 * Decodes one archive entry per job into a chain of byte sinks. A test discards the bytes;
 * otherwise they go to a temporary file, optionally mirrored to the caller's UnzipWrittenFiles
 * taker and optionally passed through CR LF conversion first. The file is finished and committed
 * under its final name only after decoding succeeded. The taker's record is ended when WrittenSink
 * is destroyed, marked named only if the commit succeeded too.
 */
#include "ziplib/decode_workers.h"

#include <optional>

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

// Hands the bytes written to the caller's UnzipWrittenFiles as well, and
// tells it how the file ended (not named unless Named was called).
class WrittenSink : public ByteSink {
 public:
  // Begin is called at construction; a null record from it turns every later hand-over into a
  // no-op.
  WrittenSink(ByteSink* next, const UnzipWrittenFiles& written, const std::string& path)
      : next_(next), written_(written), file_(written.Begin(written.Context, path.c_str())) {}
  // Ends the taker's record whatever happened, so a failed or abandoned decode still closes it,
  // with 0 unless Named was called.
  ~WrittenSink() override {
    if (file_ != nullptr) written_.End(file_, named_ ? 1 : 0);
  }
  WrittenSink(const WrittenSink&) = delete;
  WrittenSink& operator=(const WrittenSink&) = delete;
  // Bytes reach the file first; a nonzero answer from the taker's Put fails the decode even though
  // the file already holds them.
  bool Put(const uint8_t* data, size_t length, std::string* error) override {
    if (!next_->Put(data, length, error)) return false;
    if (file_ == nullptr || written_.Put(file_, data, length) == 0) return true;
    *error = "the written bytes could not be handed over";
    return false;
  }
  bool Finish(std::string* error) override { return next_->Finish(error); }
  // The finished file, not yet named, offered to the taker.
  void Unnamed(OutputFile& file) {
    if (file_ == nullptr || written_.Unnamed == nullptr) return;
    // A negative handle means no read-only handle was had, and the taker is not told.
    const intptr_t handle = file.ReadOnlyUnnamed();
    if (handle >= 0) written_.Unnamed(file_, handle);
  }
  void Named() { named_ = true; }

 private:
  ByteSink* next_;
  const UnzipWrittenFiles& written_;
  void* file_;
  bool named_ = false;
};

class NullSink : public ByteSink {
 public:
  bool Put(const uint8_t*, size_t, std::string*) override { return true; }
};

}  // namespace

void DecodeJob(ArchiveInput& input, Job* job, DecodeBuffers* buffers,
               const std::atomic<bool>* stop) {
  ZipCrypto* crypto = job->crypto ? &*job->crypto : nullptr;
  // Without a folder the entry is only tested: decoded and checked into a sink that discards every
  // byte.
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
  std::optional<WrittenSink> written;
  ByteSink* file_bytes = &file_sink;
  // The chain runs from CR LF conversion (when asked) to the taker mirror to the file, so the
  // taker sees the bytes as converted.
  if (job->written != nullptr) file_bytes = &written.emplace(&file_sink, *job->written, job->written_path);
  CrLfSink text_sink(file_bytes, job->entry->MarkedText());
  ByteSink* sink = job->convert ? static_cast<ByteSink*>(&text_sink) : file_bytes;
  job->result = DecodeEntry(input, *job->entry, crypto, sink, buffers, stop);
  // Named only now that the CRC matched; a file left unnamed disappears.
  if (job->result.status == DecodeStatus::kOk) {
    bool done = file->Finish(job->mtime, &error);
    // The taker gets the unnamed file after Finish succeeded and before Commit; a failing Commit
    // still leaves it reported as not named.
    if (done && written) written->Unnamed(*file);
    if (!done || !file->Commit(job->final_name, &error)) job->result = {DecodeStatus::kSinkFailed, error};
  }
  // Named only when decode and commit both succeeded; the WrittenSink destructor at the end of
  // this call reports it.
  if (written && job->result.status == DecodeStatus::kOk) written->Named();
}

}  // namespace qd::ziplib
