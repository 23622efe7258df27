// Helpers for the unzip library's tests: archives made at test time by real
// writers (Python's zipfile, bsdtar, 7z), one request run with its
// callbacks recorded, and a view of what ended up on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ziplib/unzip_records.h"

namespace qd::ziplib::testing {

struct ListedEntry {
  uint32_t packed = 0;
  uint32_t size = 0;
  int32_t ratio = 0;
  int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
  int32_t c = 0;
  std::string path;
  std::string method;
  uint32_t crc = 0;
  int32_t flags = 0;
};

// What the callbacks of one request saw, and how they answer.
struct Session {
  // Answers.
  std::vector<int32_t> overwrite_answers;  // in order; 100 once used up
  // Passwords in order; nullopt refuses. Refuses once used up.
  std::vector<std::optional<std::string>> passwords;
  std::string cancel_at;  // the service text at which to cancel
  // Records.
  std::vector<std::string> texts;
  std::vector<uint32_t> text_lengths;
  std::vector<std::string> services;
  std::vector<std::string> overwrite_names;
  std::vector<std::string> password_names;
  std::vector<ListedEntry> entries;

  std::string AllText() const;
  const ListedEntry* Find(const std::string& path) const;
};

struct Request {
  std::string archive;
  std::string destination;
  UnzipOptions options{};
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

// Runs the request through the library core with callbacks recording into
// `session`.
int32_t RunRequest(const Request& request, Session* session);
// Same with a fresh Session, for tests that look only at the result.
int32_t RunRequest(const Request& request);

// Runs a Python script with a prelude of helpers (see the .cpp) in `folder`;
// the test fails when it does.
void Python(const std::string& folder, const std::string& script);
// Runs a shell command; the test fails when it exits non-zero.
void Shell(const std::string& command);
std::string Quote(const std::string& text);

// Every path under `folder`, relative, sorted; folders end in "/", links in "@".
std::vector<std::string> Tree(const std::string& folder);

}  // namespace qd::ziplib::testing
