// Fuzz target of the readers of the records runs leave for one another,
// which another process or workstation may have written (or cut short):
// the check line every record ends with, the record of an installation
// folder and the mark of pending databases beside a database (read as a
// run reads them from a shared folder), the remembered package and the
// installed files of a profile, and the record of a partial download.
//
// Input: one byte, then a record's text. When the byte is odd the text is
// sealed with its check line first, so that the readers get past it.
//
// The target checks that the readers return, never reading more of a file
// than a record may hold, and that what one of them accepts is written back
// by its writer as a text that reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "memory_file.h"
#include "update/folder_record.h"
#include "update/partial_download.h"
#include "update/profile_records.h"
#include "update/record_text.h"

namespace {

// The most any reader of these records reads of a file: a record larger
// than this is none.
constexpr uint64_t kLargestRecord = 256 * 1024 + 1;

class QuietLog final : public qd::Log {
 public:
  void ScriviLog(const std::string&) override {}
};

bool SameRecord(const qd::FolderRecord& a, const qd::FolderRecord& b) {
  return a.version == b.version && a.package == b.package && a.files == b.files &&
         a.databases == b.databases;
}

void CheckSeal(const std::string& text) {
  std::string why;
  const auto lines = qd::Unsealed(text, why);
  if (!lines) {
    CHECK(!why.empty());
    return;
  }
  // The lines and the check line are the whole text, as the writer seals it.
  std::string covered;
  for (const std::string& line : *lines) {
    CHECK(line.find(qd::kRecordLineEnd) == std::string::npos);
    covered += line + qd::kRecordLineEnd;
  }
  CHECK(qd::Sealed(covered) == text);
}

void CheckFolderRecords(const std::string& text) {
  qd::testing::MemoryFile files(text, kLargestRecord);
  const std::string folder = "C:\\Programmi\\VUVidedi\\";
  const std::optional<qd::FolderRecord> record = qd::LoadFolderRecord(files, folder);
  CHECK(files.reads <= 1);
  if (text.size() < kLargestRecord) CHECK(record.has_value() == qd::ParseFolderRecord(text).has_value());
  if (record) {
    const auto again = qd::ParseFolderRecord(qd::FormatFolderRecord(*record));
    CHECK(again && SameRecord(*again, *record));
  }

  const std::optional<std::vector<std::string>> pending = qd::PendingDatabases(files, folder);
  if (pending) {
    qd::testing::MemoryFile written(qd::PendingDatabasesText(*pending), kLargestRecord);
    CHECK(qd::PendingDatabases(written, folder) == pending);
  }
}

void CheckProfileRecords(const std::string& text) {
  std::string why;
  if (const auto remembered = qd::ParseRemembered(text, why)) {
    const auto again = qd::ParseRemembered(qd::FormatRemembered(*remembered), why);
    CHECK(again && *again == *remembered);
  } else {
    CHECK(!why.empty());
  }

  QuietLog log;
  qd::testing::MemoryFile files(text, kLargestRecord);
  qd::ProfileRecords records(files, log, "C:\\Utenti\\u\\QDtemp\\esecuzione");
  if (const auto remembered = records.LoadPackage("")) CHECK(remembered->url.empty());
  const std::vector<qd::InstalledFile> installed = records.LoadInstalled();
  // Both records were read from the bytes, through their handles.
  CHECK(files.reads == 2);
  if (!installed.empty() && records.RecordInstalled(installed, why))
    CHECK(records.LoadInstalled() == installed);
}

void CheckPartialRecord(const std::string& text) {
  std::string why;
  if (const auto record = qd::ParsePartial(text, why)) {
    CHECK(record->length > 0);
    const auto again = qd::ParsePartial(qd::FormatPartial(*record), why);
    CHECK(again && *again == *record);
  } else {
    CHECK(!why.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) text = qd::Sealed(text);
  CheckSeal(text);
  CheckFolderRecords(text);
  CheckProfileRecords(text);
  CheckPartialRecord(text);
  return 0;
}
