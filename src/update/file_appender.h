// Writing a body to the end of a file in large pieces, so that memory stays
// bounded whatever the file's size and the file system sees few writes: the
// download's transfer and the range update's rebuilt package alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/files.h"

namespace qd {

// A body is gathered up to this size before each write to its file.
inline constexpr size_t kWriteChunk = size_t{1} << 20;

// Gathers what it is given and appends it to the file at `path` (which
// exists) in pieces of kWriteChunk bytes or more. Not shared between
// threads.
class FileAppender {
 public:
  // Handed each piece once it is in the file; returns the (empty) buffer
  // the next piece is gathered in, so that a piece may go on elsewhere (to
  // a check on a thread of its own) and a buffer it is done with come back.
  using Written = std::function<std::string(std::string piece)>;

  FileAppender(Files& files, std::string path, Written written = {});
  // Appends through `file`, open for as long as this object lives: no name
  // is looked up again, whatever is done to it meanwhile.
  explicit FileAppender(OwnFile& file, Written written = {});

  void Write(const char* data, size_t size);
  // Appends what is gathered. Throws RunError when the file cannot be
  // written; what was gathered is then still held.
  void Flush();
  // Forgets what is gathered and not yet written.
  void Drop() { buffer_.clear(); }

 private:
  Files* files_ = nullptr;
  std::string path_;
  OwnFile* file_ = nullptr;
  Written written_;
  std::string buffer_;
};

}  // namespace qd
