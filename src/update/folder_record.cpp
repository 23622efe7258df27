/*
 * Formats and parses two texts, each a list of lines passed through Sealed and Unsealed: the
 * folder record and the mark of pending database steps. Both are read through ReadRecordText,
 * which caps the size and turns every read failure into nothing. The parsers reject the whole text
 * on any line they do not know. So an unreadable record counts as no record, and an unreadable
 * mark counts as every database pending. InstalledAsRecorded trusts an installed file by its size
 * and time of last write, without reading it. ReplaceWithText puts a new text in place through a
 * staging file, a copy under a temporary name and a rename.
 */
#include "update/folder_record.h"

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"
#include "update/record_text.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

// The first line of every folder record; ParseFolderRecord refuses any text whose first line
// differs.
constexpr char kHeader[] = "qdLuLir cartella aggiornata 1";
// The first line of the pending mark; PendingDatabases refuses a mark that starts otherwise.
constexpr char kPendingHeader[] = "qdLuLir database in sospeso 1";
constexpr char kVersionKey[] = "versione=";
constexpr char kPackageKey[] = "pacchetto=";
constexpr char kFileKey[] = "file=";
constexpr char kDatabaseKey[] = "database=";
// A record lists a handful of files; a larger file is not one.
constexpr size_t kMaxRecordBytes = 256 * 1024;

// "<size> <crc> <sha-256, - for none> <name>": a file in a record, and back.
std::string FileText(const PackageFile& file) {
  // An empty SHA-256 is written as "-" so that the field is never empty and the four fields stay
  // in place.
  return std::to_string(file.size) + " " + CrcText(file.crc) + " " +
         (file.sha256.empty() ? "-" : file.sha256) + " " + file.name;
}

bool ParseFileText(const std::string& text, PackageFile& file) {
  // Rejects an empty SHA-256 field and any control characters in it.
  const std::vector<std::string> fields = SplitFields(text, 4);
  if (fields.size() != 4 || !ParseDecimal(fields[0], file.size) || !ParseHex8(fields[1], file.crc) ||
      fields[2].empty() || HasControl(fields[2]))
    return false;
  // "-" turns back into an empty SHA-256, so FileText and ParseFileText round-trip a file that has
  // none.
  file.sha256 = fields[2] == "-" ? std::string() : fields[2];
  file.name = fields[3];
  return true;
}

// The text of the record file `path`; nothing when it is missing,
// unreadable or too large for a record.
std::optional<std::string> ReadRecordText(Files& files, const std::string& path) {
  try {
    if (!IsPlainFile(files, path)) return std::nullopt;
    // Reading one byte past the limit accepts a file of exactly kMaxRecordBytes. Reading 262145
    // bytes shows that a file is too large without reading it whole.
    std::string text = files.ReadPart(path, 0, kMaxRecordBytes + 1);
    if (text.size() > kMaxRecordBytes) return std::nullopt;
    return text;
  } catch (const RunError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string FormatFolderRecord(const FolderRecord& record) {
  std::string text = kHeader;
  text += kRecordLineEnd;
  // The version must be the second line, because ParseFolderRecord looks for it only there.
  text += kVersionKey + record.version + kRecordLineEnd;
  for (const PackageFile& file : record.package)
    text += kPackageKey + FileText(file) + kRecordLineEnd;
  for (const RecordedFile& entry : record.files)
    text += kFileKey + std::to_string(entry.written) + " " + FileText(entry.file) + kRecordLineEnd;
  for (const std::string& database : record.databases)
    text += kDatabaseKey + database + kRecordLineEnd;
  return Sealed(text);
}

std::optional<FolderRecord> ParseFolderRecord(const std::string& text) {
  std::string why;
  std::optional<std::vector<std::string>> lines = Unsealed(text, why);
  // Fewer than two lines means there is no version line.
  if (!lines || lines->size() < 2 || (*lines)[0] != kHeader) return std::nullopt;
  FolderRecord record;
  if (!StartsWith((*lines)[1], kVersionKey, record.version)) return std::nullopt;
  // Lines of the three kinds may come in any order, but any other line rejects the whole record
  // rather than leaving it partly read.
  for (size_t i = 2; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    std::string rest;
    if (StartsWith(line, kPackageKey, rest)) {
      PackageFile file;
      if (!ParseFileText(rest, file)) return std::nullopt;
      record.package.push_back(file);
    } else if (StartsWith(line, kFileKey, rest)) {
      // <time of last write> <size> <crc> <sha-256> <name>
      const std::vector<std::string> fields = SplitFields(rest, 2);
      RecordedFile entry;
      if (fields.size() != 2 || !ParseDecimal(fields[0], entry.written) ||
          !ParseFileText(fields[1], entry.file))
        return std::nullopt;
      record.files.push_back(entry);
    } else if (StartsWith(line, kDatabaseKey, rest)) {
      record.databases.push_back(rest);
    } else {
      return std::nullopt;
    }
  }
  return record;
}

bool SameContent(const PackageFile& a, const PackageFile& b) {
  return a.size == b.size && a.crc == b.crc && a.sha256 == b.sha256;
}

// Order counts: the same files listed in another order make a different package. Names are
// compared exactly here, unlike the case-insensitive match in InstalledAsRecorded.
bool SamePackage(const std::vector<PackageFile>& a, const std::vector<PackageFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !SameContent(a[i], b[i])) return false;
  return true;
}

std::optional<InstalledFile> InstalledNow(Files& files, const std::string& path, uint32_t crc) {
  if (!IsPlainFile(files, path)) return std::nullopt;
  std::optional<uint64_t> size = files.FileSize(path);
  std::optional<uint64_t> written = files.LastWriteTime(path);
  if (!size || !written) return std::nullopt;
  return InstalledFile{path, *size, *written, crc};
}

// With folder "C:\A\": "C:\a\x.dll" is true, since case is ignored. "C:\A\sub\x.dll" is false,
// because of the "\" after the prefix. "C:\A\" itself is false, because of the size check.
bool DirectlyIn(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && EqualsIgnoreCase(path.substr(0, folder.size()), folder) &&
         path.find('\\', folder.size()) == std::string::npos;
}

std::optional<FolderRecord> LoadFolderRecord(Files& files, const std::string& folder) {
  std::optional<std::string> text = ReadRecordText(files, folder + kFileCartellaAggiornata);
  if (!text) return std::nullopt;
  return ParseFolderRecord(*text);
}

bool InstalledAsRecorded(Files& files, const FolderRecord& record, const std::string& folder,
                         const FileCopy& copy) {
  if (!DirectlyIn(copy.to, folder)) return false;
  const std::string name = copy.to.substr(folder.size());
  // The first entry whose name matches regardless of case decides; any later entry with the same
  // name is never looked at.
  for (const RecordedFile& entry : record.files) {
    if (!EqualsIgnoreCase(entry.file.name, name)) continue;
    if (!SameContent(entry.file, copy.file)) return false;
    try {
      // The file's bytes are not read. Only the size and time of last write now are compared with
      // the record.
      std::optional<InstalledFile> now = InstalledNow(files, copy.to, copy.file.crc);
      return now && now->size == entry.file.size && now->written == entry.written;
    } catch (const RunError&) {
      return false;
    }
  }
  return false;
}

void ReplaceWithText(Files& files, Log& log, const std::string& staging, const std::string& target,
                     const std::string& text) {
  // Written where only this run writes, then copied under a name of its
  // own: a link planted in the shared folder is never written through.
  files.WriteAll(staging, text);
  const std::string partial = TempNameFor(target);
  try {
    files.Copy(staging, partial);
    files.Rename(partial, target);
  } catch (const RunError&) {
    DeleteBestEffort(files, log, partial);
    DeleteBestEffort(files, log, staging);
    throw;
  }
  DeleteBestEffort(files, log, staging);
}

std::optional<std::vector<std::string>> PendingDatabases(Files& files,
                                                          const std::string& data_folder) {
  const std::string path = data_folder + kFileDatabaseInSospeso;
  // No mark means nothing is pending, an empty list. This is unlike the nothing returned below,
  // which makes every database pending.
  if (!PathExists(files, path)) return std::vector<std::string>{};
  std::optional<std::string> text = ReadRecordText(files, path);
  std::string why;
  // A mark that is too large, unreadable or fails Unsealed ends as nothing.
  std::optional<std::vector<std::string>> lines = text ? Unsealed(*text, why) : std::nullopt;
  if (!lines || lines->empty() || (*lines)[0] != kPendingHeader) return std::nullopt;
  std::vector<std::string> names;
  for (size_t i = 1; i < lines->size(); ++i) {
    std::string name;
    // Any line that is not a database line makes the whole mark unreadable.
    if (!StartsWith((*lines)[i], kDatabaseKey, name)) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

bool DatabasePendingIn(Files& files, const std::string& data_folder, const std::string& name) {
  std::optional<std::vector<std::string>> names = PendingDatabases(files, data_folder);
  // An unreadable mark counts as holding every name.
  return !names || NamesHold(*names, name);
}

std::string PendingDatabasesText(const std::vector<std::string>& names) {
  std::string text = kPendingHeader;
  text += kRecordLineEnd;
  for (const std::string& name : names) text += kDatabaseKey + name + kRecordLineEnd;
  return Sealed(text);
}

bool NamesHold(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& held : names)
    if (EqualsIgnoreCase(held, name)) return true;
  return false;
}

}  // namespace qd
