// The text of a settings file (sections in square brackets, key=value lines)
// as the profile functions see it: reading one value and setting one key.
// Pure functions over bytes; no I/O. PosixProfile puts them over files.
//
// Reading:
// - Lines end in CR LF, LF or CR. A UTF-8 byte order mark at the very start
//   is skipped. Every other byte is taken as it is (single-byte text).
// - Names are matched without regard to case (ASCII letters); blanks and tabs
//   around names and values do not count.
// - A line whose first non-blank character is ";" is a comment; "[" opens a
//   section whose name ends at the first "]" (or at the end of the line); any
//   other line holding "=" is a key, named by the text before its first "=".
//   Other lines are ignored, and so are keys before the first section.
// - Only the first copy of a section counts, and in it the first copy of a key.
// - One outer pair of matching quotes ("..." or '...') around a value is
//   removed after trimming.
//
// Writing keeps every byte of the text except the one line it replaces or
// the lines it adds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

struct ProfileLine {
  enum Kind { kOther, kSection, kKey };
  Kind kind = kOther;
  size_t begin = 0;        // first byte of the line
  size_t end = 0;          // first byte of its line end (or the end of the text)
  size_t next = 0;         // first byte of the next line
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
};

// The lines of `text`, in order. The views point into `text`.
std::vector<ProfileLine> SplitProfileLines(std::string_view text);

// The value of `key` in `section` (quotes removed), or nothing when the
// section or the key is missing.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);

// `text` with `key` in `section` set to `value`, written exactly as given:
// - an existing key has its line rewritten as its own name, "=" and the value,
//   keeping the line's end;
// - a new key goes after the last key of the section (after the section line
//   when it has none);
// - a new section goes at the end, "[section]" CR LF "key=value" CR LF, after
//   a CR LF when the text does not end in a line end.
// An empty text becomes "[section]" CR LF "key=value" CR LF.
std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value);

// True when the three texts can be written without breaking the file's
// lines and read back under the same names: no CR, LF or NUL in any of them,
// no "]" in the section, no "=" in the key, and a key that does not start
// with "[" or ";".
bool IsWritableProfileEntry(std::string_view section, std::string_view key, std::string_view value);

// The value as the profile functions hand it back: the found value, or the
// default without its trailing blanks; at most size - 1 characters.
std::string ProfileResult(const std::optional<std::string>& found, const std::string& default_value,
                          int size);

}  // namespace qd
