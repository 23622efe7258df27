/*
 * Gathers bytes in one buffer and appends it to the file, named by path or already open, once it
 * holds kWriteChunk bytes or on Flush.
 */
#include "update/file_appender.h"

#include <utility>

namespace qd {

FileAppender::FileAppender(Files& files, std::string path, Written written)
    : files_(&files), path_(std::move(path)), written_(std::move(written)) {
  buffer_.reserve(kWriteChunk);
}

FileAppender::FileAppender(OwnFile& file, Written written)
    : file_(&file), written_(std::move(written)) {
  buffer_.reserve(kWriteChunk);
}

void FileAppender::Write(const char* data, size_t size) {
  buffer_.append(data, size);
  // A single Write larger than kWriteChunk goes out whole in one append.
  if (buffer_.size() >= kWriteChunk) Flush();
}

void FileAppender::Flush() {
  if (buffer_.empty()) return;
  if (file_ != nullptr)
    file_->Append(buffer_);
  else
    files_->Append(path_, buffer_);
  if (written_) {
    // The callback may return a buffer that still holds bytes; reserving and clearing it keeps the
    // next piece starting empty.
    buffer_ = written_(std::move(buffer_));
    buffer_.reserve(kWriteChunk);
  }
  buffer_.clear();
}

}  // namespace qd
