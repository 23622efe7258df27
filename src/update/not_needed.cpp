#include "update/not_needed.h"

#include <cstdio>
#include <set>

#include "platform/crc32.h"
#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

constexpr char kHeader[] = "qdLuLir pacchetto ricordato 1";
constexpr char kInstalledHeader[] = "qdLuLir installazioni verificate 1";
// A record of installed files is a few kilobytes at most.
constexpr size_t kMaxInstalledBytes = 256 * 1024;
constexpr char kUrlKey[] = "url=";
constexpr char kEtagKey[] = "etag=";
constexpr char kLastModifiedKey[] = "last-modified=";
constexpr char kVersionKey[] = "versione=";
constexpr char kFileKey[] = "file=";
constexpr char kCheckKey[] = "crc=";
constexpr char kLineEnd[] = "\r\n";
// Validators longer than this are not remembered: no real server sends them.
constexpr size_t kMaxValidatorLength = 512;
// Files are compared in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;

bool ParseHex8(const std::string& text, uint32_t& value) {
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  return true;
}

bool ParseDecimal(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoull(text);
  return true;
}

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string key(prefix);
  if (text.compare(0, key.size(), key) != 0) return false;
  rest = text.substr(key.size());
  return true;
}

// `text` followed by its check line, the CRC-32 of all the lines before it.
std::string Sealed(std::string text) {
  text += kCheckKey + CrcText(Crc32(0, text.data(), text.size())) + kLineEnd;
  return text;
}

// The lines `text` seals with its last line; nothing, with `why` set, when
// the check line is missing or does not match.
std::optional<std::vector<std::string>> Unsealed(const std::string& text, std::string& why) {
  // The check line closes the file; everything before it is what it covers.
  const std::string check_start = std::string(kLineEnd) + kCheckKey;
  const size_t check_at = text.rfind(check_start);
  if (check_at == std::string::npos) {
    why = "manca la riga di controllo";
    return std::nullopt;
  }
  const std::string covered = text.substr(0, check_at + 2);
  const std::string check_line = text.substr(check_at + check_start.size());
  uint32_t check = 0;
  if (check_line.size() != 10 || check_line.compare(8, 2, kLineEnd) != 0 ||
      !ParseHex8(check_line.substr(0, 8), check) ||
      check != Crc32(0, covered.data(), covered.size())) {
    why = "la riga di controllo non corrisponde al contenuto";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < covered.size();) {
    const size_t end = covered.find(kLineEnd, at);
    lines.push_back(covered.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

}  // namespace

std::optional<InstalledFile> InstalledNow(Files& files, const std::string& path, uint32_t crc) {
  if (!IsPlainFile(files, path)) return std::nullopt;
  std::optional<uint64_t> size = files.FileSize(path);
  std::optional<uint64_t> written = files.LastWriteTime(path);
  if (!size || !written) return std::nullopt;
  return InstalledFile{path, *size, *written, crc};
}

std::vector<InstalledFile> LoadInstalled(Files& files, const std::string& run_folder) {
  const std::string path = BesideRunFolder(run_folder, kFileInstallazioniVerificate);
  std::string text;
  try {
    if (!IsPlainFile(files, path)) return {};
    text = files.ReadPart(path, 0, kMaxInstalledBytes + 1);
  } catch (const RunError&) {
    return {};
  }
  std::string why;
  std::optional<std::vector<std::string>> lines = Unsealed(text, why);
  if (text.size() > kMaxInstalledBytes || !lines || lines->empty() ||
      (*lines)[0] != kInstalledHeader)
    return {};
  // file=<size> <time of last write> <crc> <path>
  std::vector<InstalledFile> installed;
  for (size_t i = 1; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    std::string rest;
    if (!StartsWith(line, kFileKey, rest)) return {};
    const size_t first = rest.find(' ');
    const size_t second = first == std::string::npos ? first : rest.find(' ', first + 1);
    const size_t third = second == std::string::npos ? second : rest.find(' ', second + 1);
    InstalledFile file;
    if (third == std::string::npos || !ParseDecimal(rest.substr(0, first), file.size) ||
        !ParseDecimal(rest.substr(first + 1, second - first - 1), file.written) ||
        !ParseHex8(rest.substr(second + 1, third - second - 1), file.crc))
      return {};
    file.path = rest.substr(third + 1);
    installed.push_back(file);
  }
  return installed;
}

bool RecordInstalled(Files& files, const std::string& run_folder,
                     const std::vector<InstalledFile>& installed, std::string& why) {
  std::string text = std::string(kInstalledHeader) + kLineEnd;
  for (const InstalledFile& file : installed) {
    if (HasControl(file.path)) {
      why = "nome non registrabile: " + file.path;
      return false;
    }
    text += kFileKey + std::to_string(file.size) + " " + std::to_string(file.written) + " " +
            CrcText(file.crc) + " " + file.path + kLineEnd;
  }
  const std::string partial = JoinPath(run_folder, kFileInstallazioniVerificate);
  try {
    files.WriteAll(partial, Sealed(text));
    files.Rename(partial, BesideRunFolder(run_folder, kFileInstallazioniVerificate));
  } catch (const RunError& error) {
    why = error.Describe();
    try {
      if (PathExists(files, partial)) files.Delete(partial);
    } catch (const RunError&) {
    }
    return false;
  }
  return true;
}

std::string BesideRunFolder(const std::string& run_folder, const std::string& name) {
  const size_t separator = run_folder.find_last_of('\\');
  return JoinPath(separator == std::string::npos ? std::string() : run_folder.substr(0, separator),
                  name);
}

std::string CrcText(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

bool UsableValidators(const HttpValidators& validators) {
  if (validators.Empty()) return false;
  for (const std::string* value : {&validators.etag, &validators.last_modified})
    if (value->size() > kMaxValidatorLength || HasControl(*value)) return false;
  return true;
}

std::string FormatRemembered(const RememberedPackage& remembered) {
  std::string text = std::string(kHeader) + kLineEnd;
  text += kUrlKey + remembered.url + kLineEnd;
  text += kEtagKey + remembered.validators.etag + kLineEnd;
  text += kLastModifiedKey + remembered.validators.last_modified + kLineEnd;
  text += kVersionKey + remembered.version + kLineEnd;
  for (const PackageFile& file : remembered.files)
    text += kFileKey + std::to_string(file.size) + " " + CrcText(file.crc) + " " + file.name + kLineEnd;
  return Sealed(text);
}

std::optional<RememberedPackage> ParseRemembered(const std::string& text, std::string& why) {
  std::optional<std::vector<std::string>> unsealed = Unsealed(text, why);
  if (!unsealed) return std::nullopt;
  const std::vector<std::string>& lines = *unsealed;
  RememberedPackage remembered;
  std::string rest;
  if (lines.size() < 6 || lines[0] != kHeader || !StartsWith(lines[1], kUrlKey, remembered.url) ||
      !StartsWith(lines[2], kEtagKey, remembered.validators.etag) ||
      !StartsWith(lines[3], kLastModifiedKey, remembered.validators.last_modified) ||
      !StartsWith(lines[4], kVersionKey, remembered.version)) {
    why = "intestazione non riconosciuta";
    return std::nullopt;
  }
  if (!UsableValidators(remembered.validators)) {
    why = "nessun ETag o Last-Modified utilizzabile";
    return std::nullopt;
  }
  for (size_t i = 5; i < lines.size(); ++i) {
    PackageFile file;
    const size_t first = lines[i].find(' ');
    const size_t second = first == std::string::npos ? first : lines[i].find(' ', first + 1);
    if (!StartsWith(lines[i], kFileKey, rest) || second == std::string::npos ||
        !ParseDecimal(lines[i].substr(5, first - 5), file.size) ||
        !ParseHex8(lines[i].substr(first + 1, second - first - 1), file.crc)) {
      why = "riga di file non riconosciuta";
      return std::nullopt;
    }
    file.name = lines[i].substr(second + 1);
    if (!IsInstalledName(file.name)) {
      why = "il file " + file.name + " non è tra quelli installati";
      return std::nullopt;
    }
    remembered.files.push_back(file);
  }
  return remembered;
}

std::optional<std::vector<PackageFile>> ManifestOf(const cUnzip& unzip, std::string& why) {
  std::vector<PackageFile> files;
  std::set<std::string> seen;
  for (int32_t i = 1; i <= unzip.FileCount(); ++i) {
    const std::string name = unzip.Filename(i);
    if (!IsInstalledName(name)) continue;
    // Folders are not kept when the package is unpacked: two entries of one
    // name would leave only one of them, and the list could not say which.
    if (!seen.insert(UCase(name)).second) {
      why = "più voci per " + name;
      return std::nullopt;
    }
    if (unzip.FileSize(i) < 0) {
      why = "dimensione di " + name + " non indicata";
      return std::nullopt;
    }
    files.push_back({name, static_cast<uint64_t>(unzip.FileSize(i)), unzip.FileCRC(i)});
  }
  if (files.empty()) {
    why = "nessun file da installare";
    return std::nullopt;
  }
  return files;
}

bool SameBytes(Files& files, const std::string& a, const std::string& b) {
  if (!IsPlainFile(files, a) || !IsPlainFile(files, b)) return false;
  for (uint64_t offset = 0;; offset += kPiece) {
    const std::string left = files.ReadPart(a, offset, kPiece);
    const std::string right = files.ReadPart(b, offset, kPiece);
    if (left != right) return false;
    if (left.size() < kPiece) return true;
  }
}

std::optional<PackageFile> DigestOf(Files& files, const std::string& path) {
  if (!IsPlainFile(files, path)) return std::nullopt;
  PackageFile digest;
  files.ReadInPieces(path, [&digest](const char* data, size_t size) {
    digest.crc = Crc32(digest.crc, data, size);
    digest.size += size;
  });
  return digest;
}

}  // namespace qd
