// Fuzz target of the settings-file reader and writer.
//
// Input: three lines (ending in LF) giving a section, a key and a value, then
// the bytes of a settings file. Missing lines are empty. The target reads
// the file, checks the reader against the lines it splits, writes the key on
// a copy and checks that nothing else changed; it checks the file's decoding
// (UTF-16, UTF-8, Windows-1252) against the encoding rules and that what
// decodes converts back to the same bytes; for some inputs it does the same
// through real files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/odbc/utf16.h"
#include "platform/posix/posix_profile.h"
#include "platform/posix/profile_encoding.h"
#include "platform/posix/profile_text.h"
#include "platform/posix/windows_1252.h"

namespace {

using qd::testing::TakeLine;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Folded(std::string_view text) {
  // Trimmed and in capitals: the form under which names are matched.
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

std::string Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Characters of a UTF-8 text that start before byte `limit`; `boundary`
// tells whether `limit` falls between two characters. A byte that does not
// start a well-formed sequence (a single-byte code page) is one character.
size_t CharactersBefore(std::string_view text, size_t limit, bool& boundary) {
  size_t count = 0;
  size_t at = 0;
  for (; at < limit; ++count) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF7) length = 4;
    bool whole = at + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
    at += whole ? length : 1;
  }
  boundary = at == limit;
  return count;
}

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

// The values the file holds, from its lines: first copy of each section,
// first copy of each key in it.
Entries EffectiveEntries(std::string_view text) {
  std::vector<qd::ProfileLine> lines = qd::SplitProfileLines(text);
  size_t position = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (const qd::ProfileLine& line : lines) {
    CHECK(line.begin == position);
    CHECK(line.begin <= line.end && line.end <= line.next && line.next <= text.size());
    CHECK(line.next > line.begin);
    CHECK(text.substr(line.begin, line.end - line.begin).find_first_of("\r\n") ==
          std::string_view::npos);
    CHECK(line.next - line.end <= 2);
    for (std::string_view part : {line.name, line.value}) {
      if (part.empty()) continue;
      CHECK(part.data() >= text.data() + line.begin &&
            part.data() + part.size() <= text.data() + line.end);
    }
    position = line.next;
  }
  CHECK(position == text.size());

  Entries entries;
  std::map<std::string, bool> seen_sections;
  bool in_first_copy = false;
  std::string section;
  for (const qd::ProfileLine& line : lines) {
    if (line.kind == qd::ProfileLine::kSection) {
      section = Folded(line.name);
      in_first_copy = seen_sections.emplace(section, true).second;
    } else if (line.kind == qd::ProfileLine::kKey && in_first_copy) {
      entries.emplace(std::make_pair(section, Folded(line.name)), Unquoted(line.value));
    }
  }
  return entries;
}

// True when `value` reads back as written: trimming and quotes leave it alone.
bool ReadsBack(std::string_view value) {
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) return false;
  return Unquoted(value) == value;
}

void CheckTextFunctions(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  Entries before = EffectiveEntries(text);
  for (const auto& [names, expected] : before) {
    auto found = qd::FindProfileValue(text, names.first, names.second);
    CHECK(found && *found == expected);
  }
  auto found = qd::FindProfileValue(text, section, key);
  auto it = before.find({Folded(section), Folded(key)});
  CHECK(found.has_value() == (it != before.end()));
  // Values come back whole up to 255 characters, a multi-byte character
  // never cut in two: the result is the start of the value, and shorter than
  // it only when it holds exactly 255 characters.
  std::string result = qd::ProfileResult(found, "NotFound", 256);
  std::string whole = found ? *found : std::string("NotFound");
  CHECK(whole.compare(0, result.size(), result) == 0);
  bool boundary = false;
  size_t characters = CharactersBefore(whole, result.size(), boundary);
  CHECK(boundary && characters <= 255);
  if (result.size() < whole.size()) CHECK(characters == 255);

  if (!qd::IsWritableProfileEntry(section, key, value)) return;
  std::string after = qd::SetProfileValue(text, section, key, value);

  // Only one line's text was replaced, or lines were added: the bytes before
  // and after the change are the old ones, and no line end was lost.
  size_t prefix = 0;
  while (prefix < text.size() && prefix < after.size() && text[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < after.size() - prefix &&
         text[text.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  std::string_view removed = text.substr(prefix, text.size() - prefix - suffix);
  CHECK(removed.find_first_of("\r\n") == std::string_view::npos);

  // Every other value reads as before.
  Entries now = EffectiveEntries(after);
  std::pair<std::string, std::string> written{Folded(section), Folded(key)};
  for (const auto& [names, expected] : before) {
    if (names == written) continue;
    auto again = now.find(names);
    CHECK(again != now.end() && again->second == expected);
  }
  if (ReadsBack(value)) {
    auto back = qd::FindProfileValue(after, section, key);
    CHECK(back && *back == value);
    if (Folded(key) == key) CHECK(qd::SetProfileValue(after, section, key, value) == after);
  }
}

// The same through files: a temporary folder as drive C.
struct Drive {
  std::string folder;
  qd::DriveTable table;
  qd::PosixFiles files;
  qd::PosixProfile profile;

  static std::string MakeFolder() {
    // Memory-backed when the machine has it: every input writes the file.
    const char* base = std::getenv("TMPDIR");
    std::string folder = base != nullptr && *base != '\0'            ? base
                         : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                     : "/tmp";
    std::string pattern = folder + "/qdlulir-fuzz-XXXXXX";
    CHECK(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }
  Drive()
      : folder(MakeFolder()),
        table(qd::DriveTable::Parse("C=" + folder)),
        files(table),
        profile(files) {}
  ~Drive() {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
};

// The file's text as the profile functions see it, checked against the
// encoding rules: a UTF-16 mark decides, else UTF-8 when valid, else
// Windows-1252; what decodes exactly converts back to the same bytes.
qd::ProfileText CheckDecoding(std::string_view bytes) {
  const qd::ProfileText decoded = qd::DecodeProfile(bytes);
  const bool little = bytes.substr(0, 2) == "\xFF\xFE";
  const bool big = bytes.substr(0, 2) == "\xFE\xFF";
  if (little || big) {
    CHECK(decoded.encoding == (little ? qd::ProfileEncoding::kUtf16Le : qd::ProfileEncoding::kUtf16Be));
    CHECK(decoded.writable == (bytes.size() % 2 == 0));
    // Unit for unit, as the wide-character conversion reads them.
    std::u16string units;
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
      const auto first = static_cast<unsigned char>(bytes[at]);
      const auto second = static_cast<unsigned char>(bytes[at + 1]);
      units.push_back(static_cast<char16_t>(little ? (second << 8) | first : (first << 8) | second));
    }
    CHECK(qd::ProfileValueText(decoded.text) == qd::Utf16ToUtf8(units));
  } else {
    const bool utf8 = qd::IsValidUtf8(bytes);
    CHECK(decoded.encoding ==
          (utf8 ? qd::ProfileEncoding::kUtf8 : qd::ProfileEncoding::kWindows1252));
    CHECK(decoded.text == (utf8 ? std::string(bytes) : qd::Windows1252ToUtf8(bytes)));
    CHECK(decoded.writable == (bytes.find('\0') == std::string_view::npos));
  }
  if (decoded.writable) CHECK(qd::EncodeProfile(decoded.text, decoded.encoding) == bytes);
  return decoded;
}

void CheckThroughFiles(std::string_view text, const std::string& section, const std::string& key,
                       const std::string& value) {
  // A folder of its own for each input, removed again before the next: the
  // fuzzer may end the process without running destructors of statics.
  Drive drive;
  const std::string file = "C:\\cont.ini";
  drive.files.WriteAll(file, std::string(text));
  const qd::ProfileText decoded = qd::DecodeProfile(text);
  auto expected = qd::FindProfileValue(decoded.text, section, key);
  if (expected) expected = qd::ProfileValueText(*expected);
  CHECK(drive.profile.GetString(section, key, "NotFound", 256, file) ==
        qd::ProfileResult(expected, "NotFound", 256));

  // A file that does not decode exactly is never written into; one that
  // does keeps its encoding.
  bool writable = qd::IsWritableProfileEntry(section, key, value) && decoded.writable;
  CHECK(drive.profile.WriteString(section, key, value, file) == writable);
  std::string content = drive.files.ReadAll(file);
  std::string written =
      qd::EncodeProfile(qd::SetProfileValue(decoded.text, section, key, value), decoded.encoding);
  CHECK(content == (writable ? written : std::string(text)));
  // A UTF-16 file stays UTF-16 in its byte order. (Single-byte files are
  // told apart by their bytes alone, and a write may change what they show.)
  const bool utf16 = decoded.encoding == qd::ProfileEncoding::kUtf16Le ||
                     decoded.encoding == qd::ProfileEncoding::kUtf16Be;
  if (writable && utf16) CHECK(qd::DecodeProfile(content).encoding == decoded.encoding);
  // Nothing but the file is left in the folder.
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(drive.folder)) {
    (void)entry;
    ++count;
  }
  CHECK(count == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string section(TakeLine(input));
  std::string key(TakeLine(input));
  std::string value(TakeLine(input));
  CheckTextFunctions(input, section, key, value);
  // A UTF-16 file's rules apply to its decoded text.
  const qd::ProfileText decoded = CheckDecoding(input);
  if (decoded.encoding == qd::ProfileEncoding::kUtf16Le ||
      decoded.encoding == qd::ProfileEncoding::kUtf16Be)
    CheckTextFunctions(decoded.text, section, key, value);
  // Files are slow next to the text functions: one input in eight (always
  // the same ones) goes through them too.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (hash % 8 == 0) CheckThroughFiles(input, section, key, value);
  return 0;
}
