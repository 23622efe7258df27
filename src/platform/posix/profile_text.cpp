/*
 * Reads and edits the text of a settings file without any I/O. SplitProfileLines cuts the text
 * into lines and records each line's byte span; through Classify it also records whether the line
 * is a section header or a key, with views of the trimmed name and value. FindProfileValue and
 * SetProfileValue walk these lines from the first matching section header to the next header.
 * SetProfileValue builds its result from untouched slices of the original text around the one line
 * it changes or inserts.
 */
#include "platform/posix/profile_text.h"
#include "platform/text.h"

namespace qd {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A pair is removed only when both ends are the same mark, and only once. "\"a\"" gives a, '\''a"'
// stays whole, and a one-byte value is never stripped.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

size_t ContentStart(std::string_view text) {
  // The offset past a UTF-8 mark, so the mark is neither part of the first line nor counted as
  // content when SetProfileValue asks whether the text is empty.
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
}

void Classify(std::string_view text, ProfileLine& line) {
  std::string_view content = Trim(text.substr(line.begin, line.end - line.begin));
  if (content.empty() || content.front() == ';') return;
  if (content.front() == '[') {
    std::string_view inner = content.substr(1);
    // Without a closing bracket, find gives npos and substr keeps the rest of the line, so "[abc"
    // names section "abc"; any text after "]" is dropped.
    inner = inner.substr(0, inner.find(']'));
    line.kind = ProfileLine::kSection;
    line.name = Trim(inner);
    return;
  }
  // The first "=" splits the line, so "a=b=c" is key "a" with value "b=c".
  size_t equals = content.find('=');
  if (equals == std::string_view::npos) return;
  line.kind = ProfileLine::kKey;
  line.name = Trim(content.substr(0, equals));
  line.value = Trim(content.substr(equals + 1));
}

// Index of the first line of the first copy of `section`, or lines.size().
size_t FindSection(const std::vector<ProfileLine>& lines, std::string_view section) {
  std::string_view wanted = Trim(section);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == ProfileLine::kSection && EqualsIgnoreCase(lines[i].name, wanted)) return i;
  return lines.size();
}

}  // namespace

std::vector<ProfileLine> SplitProfileLines(std::string_view text) {
  std::vector<ProfileLine> lines;
  size_t position = ContentStart(text);
  while (position < text.size()) {
    ProfileLine line;
    line.begin = position;
    size_t end = text.find_first_of("\r\n", position);
    if (end == std::string_view::npos) end = text.size();
    line.end = end;
    line.next = end;
    if (end < text.size()) {
      line.next = end + 1;
      // CR LF counts as one line end. LF followed by CR is two ends, with an empty line between
      // them.
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') line.next = end + 2;
    }
    Classify(text, line);
    position = line.next;
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
  std::vector<ProfileLine> lines = SplitProfileLines(text);
  std::string_view wanted = Trim(key);
  // A missing section makes FindSection return lines.size(), so the loop starts past the end. Keys
  // before the first header are never searched.
  for (size_t i = FindSection(lines, section) + 1; i < lines.size(); ++i) {
    if (lines[i].kind == ProfileLine::kSection) break;
    if (lines[i].kind == ProfileLine::kKey && EqualsIgnoreCase(lines[i].name, wanted))
      return std::string(Unquote(lines[i].value));
  }
  return std::nullopt;
}

std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value) {
  std::vector<ProfileLine> lines = SplitProfileLines(text);
  size_t header = FindSection(lines, section);

  if (header == lines.size()) {
    // A new section at the end, on a line of its own and with no blank line
    // before it.
    std::string result(text);
    // A text that is empty or only a UTF-8 mark, or that already ends in CR or LF, gets no extra
    // CR LF before the new header.
    if (text.size() > ContentStart(text) && text.back() != '\r' && text.back() != '\n')
      result += kLineEnd;
    result.append("[").append(section).append("]").append(kLineEnd);
    result.append(key).append("=").append(value).append(kLineEnd);
    return result;
  }

  std::string_view wanted = Trim(key);
  // Starting at the header means a section with no keys gets the new key straight after its header
  // line.
  size_t last_key = header;
  for (size_t i = header + 1; i < lines.size(); ++i) {
    const ProfileLine& line = lines[i];
    if (line.kind == ProfileLine::kSection) break;
    if (line.kind != ProfileLine::kKey) continue;
    if (EqualsIgnoreCase(line.name, wanted)) {
      // The line keeps the name as the file spells it and its own line end.
      std::string result(text.substr(0, line.begin));
      result.append(line.name).append("=").append(value);
      result.append(text.substr(line.end));
      return result;
    }
    // Only key lines move last_key, so comments and other lines after the section's last key stay
    // below the inserted key.
    last_key = i;
  }

  const ProfileLine& before = lines[last_key];
  std::string result(text.substr(0, before.next));
  // next equals end only for a final line that has no line end, which then gets a CR LF before the
  // new key line.
  if (before.next == before.end) result += kLineEnd;  // the last line had no end
  result.append(key).append("=").append(value).append(kLineEnd);
  result.append(text.substr(before.next));
  return result;
}

bool IsWritableProfileEntry(std::string_view section, std::string_view key,
                            std::string_view value) {
  constexpr std::string_view kBreaking("\r\n\0", 3);
  if (section.find_first_of(kBreaking) != std::string_view::npos ||
      key.find_first_of(kBreaking) != std::string_view::npos ||
      value.find_first_of(kBreaking) != std::string_view::npos)
    return false;
  // Names that would read back as something else: "[a]b]" is section "a";
  // "k=x" is key "k"; a key line starting with "[" opens a section in the
  // middle of the file, one starting with ";" is a comment.
  if (section.find(']') != std::string_view::npos) return false;
  if (key.find('=') != std::string_view::npos) return false;
  std::string_view name = Trim(key);
  // The trim mirrors Classify, which would read " [x" as a section header too. An empty or
  // all-blank key passes this check.
  return name.empty() || (name.front() != '[' && name.front() != ';');
}

std::string ProfileResult(const std::optional<std::string>& found, const std::string& default_value,
                          int size) {
  // A size of zero or less gives empty text even when a value was found, and size 1 gives empty
  // text too.
  if (size <= 0) return std::string();
  std::string result;
  if (found) {
    result = *found;
  } else {
    // Only trailing spaces are cut, and only from the default, never from a found value; tabs
    // stay.
    result = default_value;
    while (!result.empty() && result.back() == ' ') result.pop_back();
  }
  return CutCharacters(result, static_cast<size_t>(size - 1));
}

}  // namespace qd
