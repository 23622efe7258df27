/*
 * Seals record text by appending a check line ("crc=", eight lowercase hex digits of the CRC-32 of
 * every byte before it, CR LF), and unseals it by finding the last such line, checking it, and
 * splitting what it covers into lines; the small parsers and tests beside them serve the record
 * readers.
 */
#include "update/record_text.h"

#include <cstdio>

#include "checksum/crc32.h"

namespace qd {
namespace {

constexpr char kCheckKey[] = "crc=";

}  // namespace

std::string Sealed(std::string text) {
  text += kCheckKey + CrcText(Crc32(0, text.data(), text.size())) + kRecordLineEnd;
  return text;
}

std::optional<std::vector<std::string>> Unsealed(const std::string& text, std::string& why) {
  // The check line closes the file; everything before it is what it covers.
  const std::string check_start = std::string(kRecordLineEnd) + kCheckKey;
  // The search includes the CR LF ending the line before, so a check line with no line ahead of it
  // is not found.
  const size_t check_at = text.rfind(check_start);
  if (check_at == std::string::npos) {
    why = "manca la riga di controllo";
    return std::nullopt;
  }
  // The "+ 2" keeps that CR LF, so `covered` is exactly the text Sealed hashed.
  const std::string covered = text.substr(0, check_at + 2);
  const std::string check_line = text.substr(check_at + check_start.size());
  uint32_t check = 0;
  // The check line must be eight hex digits and CR LF with nothing after, so bytes appended after
  // it fail too.
  if (check_line.size() != 10 || check_line.compare(8, 2, kRecordLineEnd) != 0 ||
      !ParseHex8(check_line.substr(0, 8), check) ||
      check != Crc32(0, covered.data(), covered.size())) {
    why = "la riga di controllo non corrisponde al contenuto";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // `covered` always ends in CR LF, so `find` never misses; "a\r\nb\r\n" gives "a" and "b".
  for (size_t at = 0; at < covered.size();) {
    const size_t end = covered.find(kRecordLineEnd, at);
    lines.push_back(covered.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::string CrcText(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

bool ParseHex8(const std::string& text, uint32_t& value) {
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  return true;
}

bool ParseDecimal(const std::string& text, uint64_t& value) {
  // Nineteen digits at most stay below 2^64, so `stoull` cannot overflow.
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

std::vector<std::string> SplitFields(const std::string& text, size_t parts) {
  std::vector<std::string> fields;
  size_t at = 0;
  // "a b c d" with `parts` 3 gives "a", "b" and "c d".
  while (fields.size() + 1 < parts) {
    const size_t space = text.find(' ', at);
    if (space == std::string::npos) break;
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  fields.push_back(text.substr(at));
  return fields;
}

}  // namespace qd
