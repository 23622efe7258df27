// Entry names: matching against the include and exclude lists, and turning
// an entry's name into a safe path under the destination folder.
#pragma once

#include <string>
#include <vector>

namespace qd::ziplib {

// Matches a UTF-8 name against a pattern where "*" stands for any run of
// characters ("/" included) and "?" for one character. "\" in either counts
// as "/". Without case sensitivity, ASCII and Latin-1 letters match either case.
bool EntryNameMatch(const std::string& pattern, const std::string& name, bool case_sensitive);

struct OutputPath {
  std::vector<std::string> folders;  // components of the folder under the destination
  std::string file;                  // the file's own name; empty for a folder entry
  std::string Joined() const;        // "a/b/file"
};

// Applies the name transforms (blanks to underscores, folder names dropped)
// to an entry's UTF-8 name and checks the result. Returns an empty text and
// fills `path` when the name is safe; otherwise the reason it is not.
// A folder entry (name ending in "/") with folder names dropped gives an
// empty `path`.
std::string MakeOutputPath(const std::string& name, bool folder_entry, bool use_folder_names,
                           bool space_to_underscore, OutputPath* path);

// The reason a single path component is unsafe, or an empty text.
std::string CheckComponent(const std::string& component);

}  // namespace qd::ziplib
