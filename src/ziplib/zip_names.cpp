/*
 * Turns entry names into code points for wildcard matching, so that "?" takes one character and
 * not one byte. It also splits a name on "/" into checked path components. MakeOutputPath turns
 * "\" into "/", drops "." parts, and drops the folder parts when asked. It then runs every
 * remaining part through CheckComponent. Checks return a reason text instead of a flag, and an
 * empty text means the name passed. MakeOutputPath clears `path` first, so any failure leaves the
 * caller an empty OutputPath.
 */
#include "ziplib/zip_names.h"

#include <algorithm>
#include <cstdint>

namespace qd::ziplib {
namespace {

// Decodes UTF-8 leniently: a byte that starts no valid sequence stands for itself.
std::u32string Decode(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte sets the count of continuation bytes: F0–F7 take 3, E0–EF take 2, C0–DF take
    // 1, and anything lower takes 0.
    size_t extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (b >= 0xF8) extra = 0;
    // The mask keeps the lead byte's payload bits. For "é" (C3 A9), extra is 1 and the mask is
    // 0x1F, which gives 0x03; the loop then gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = extra == 0 ? b : (b & (0x3F >> extra));
    // The last continuation byte must lie inside the string.
    bool valid = i + extra < text.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (c & 0x3F);
    }
    if (!valid) {
      // A truncated or broken sequence yields its lead byte as a code point, and scanning resumes
      // at the very next byte.
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(code);
    i += extra + 1;
  }
  return out;
}

char32_t Fold(char32_t c, bool case_sensitive) {
  // Backslash folds to slash even with case sensitivity, so either separator matches the other.
  if (c == U'\\') return U'/';
  if (case_sensitive) return c;
  if (c >= U'A' && c <= U'Z') return c + 32;
  // Latin-1 capitals C0–DE shift by 32 like ASCII; 0xD7 is skipped because it is no letter.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

bool Match(const std::u32string& p, const std::u32string& s, bool case_sensitive) {
  // Iterative matching with one backtrack point for the last "*": linear in
  // practice, never exponential.
  size_t pi = 0, si = 0, star = std::u32string::npos, mark = 0;
  while (si < s.size()) {
    // Remembers the star and where s stood, so a later mismatch can let the star absorb one more
    // character. For "a*c" against "abbc", the star first takes nothing, then "b", then "bb", and
    // "c" then matches.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() &&
               (p[pi] == U'?' || Fold(p[pi], case_sensitive) == Fold(s[si], case_sensitive))) {
      ++pi;
      ++si;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// Only ASCII letters change, which is all the device-name comparison below needs.
std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

bool EntryNameMatch(const std::string& pattern, const std::string& name, bool case_sensitive) {
  return Match(Decode(pattern), Decode(name), case_sensitive);
}

// Each folder gets a trailing "/". For a folder entry the file is empty, so the last slash is
// removed: {"a","b"} with no file gives "a/b".
std::string OutputPath::Joined() const {
  std::string out;
  for (const std::string& folder : folders) out += folder + "/";
  out += file;
  if (file.empty() && !out.empty()) out.pop_back();
  return out;
}

std::string CheckComponent(const std::string& component) {
  if (component.empty()) return "empty path component";
  if (component == "..") return "\"..\" in the path";
  if (component.back() == ' ' || component.back() == '.') {
    return "a path component ends in a blank or \".\"";
  }
  for (char c : component) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "control character in the name";
    if (c == ':') return "\":\" in the name";
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return "reserved character in the name";
    }
  }
  // Device names are reserved with any extension, and Windows also ignores
  // trailing blanks before the dot ("CON .txt").
  std::string base = Upper(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (base == device) return "reserved device name";
  }
  // Only COM1–COM9 and LPT1–LPT9 are reserved; "COM0" and "COM10" pass.
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      base[3] >= '1' && base[3] <= '9') {
    return "reserved device name";
  }
  // Superscript digits count as digits for these devices too.
  if ((base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      (base.substr(3) == "\xC2\xB9" || base.substr(3) == "\xC2\xB2" ||
       base.substr(3) == "\xC2\xB3")) {
    return "reserved device name";
  }
  return {};
}

std::string MakeOutputPath(const std::string& name, bool folder_entry, bool use_folder_names,
                           bool space_to_underscore, OutputPath* path) {
  *path = OutputPath{};
  std::string text = name;
  // Backslashes become separators first, so "a\b" splits in two and "\x" counts as absolute.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return "empty name";
  if (text.front() == '/') return "absolute path";
  if (text.find('\0') != std::string::npos) return "control character in the name";
  if (folder_entry) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return "empty name";
  }
  // A file entry must not end in "/", since that would leave an empty file name.
  if (text.back() == '/') return "name ends in a separator";
  std::vector<std::string> parts;
  size_t start = 0;
  // Splitting keeps empty parts, so "a//b" yields "" and CheckComponent rejects it.
  while (true) {
    size_t slash = text.find('/', start);
    parts.push_back(
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "." components ("./a.txt", as some writers store names) stand for nothing.
  parts.erase(std::remove(parts.begin(), parts.end(), std::string(".")), parts.end());
  if (parts.empty()) {
    // A folder entry made only of "." parts, such as "./", creates nothing and is not an error.
    if (folder_entry) return {};
    return "empty name";
  }
  if (!use_folder_names) {
    if (folder_entry) return {};  // nothing to create
    // Only the last component is kept, so "a/b/c.txt" becomes the file "c.txt" directly under the
    // destination.
    parts.erase(parts.begin(), parts.end() - 1);
  }
  for (std::string& part : parts) {
    // The underscore swap happens before the check, so a trailing blank turned into "_" passes.
    if (space_to_underscore) std::replace(part.begin(), part.end(), ' ', '_');
    std::string problem = CheckComponent(part);
    if (!problem.empty()) return problem;
  }
  if (folder_entry) {
    path->folders = std::move(parts);
  } else {
    path->file = parts.back();
    parts.pop_back();
    path->folders = std::move(parts);
  }
  return {};
}

}  // namespace qd::ziplib
