/*
 * Test helpers and recursive removal built on Files. EmptyFolder lists a folder, then deletes each
 * entry, calling RemoveTree for real subfolders, which empties and removes them in turn.
 */
#include "platform/files.h"

#include <vector>

namespace qd {

bool IsPlainFile(Files& files, const std::string& path) {
  auto attributes = files.Attributes(path);
  if (!attributes) return false;
  // Hidden, system or folder bits make the entry count as absent: attributes 0x20 pass, 0x22 do
  // not.
  return (*attributes & (kAttrDirectory | kAttrHidden | kAttrSystem)) == 0;
}

bool PathExists(Files& files, const std::string& path) {
  return files.Attributes(path).has_value();
}

void EmptyFolder(Files& files, const std::string& path, const std::string& keep) {
  constexpr uint32_t kEverything = kAttrDirectory | kAttrHidden | kAttrSystem;
  std::vector<DirEntry> entries;
  {
    // The listing closes at the end of this block, before anything is deleted.
    auto listing = files.List(path + "\\*.*", kEverything);
    DirEntry entry;
    while (listing->Next(entry))
      if (entry.name != "." && entry.name != ".." && (keep.empty() || entry.name != keep))
        entries.push_back(std::move(entry));
  }
  for (const DirEntry& entry : entries) {
    const std::string inner = path + "\\" + entry.name;
    // A folder that is a reparse point goes to Delete instead, so the walk never follows it.
    const bool folder = (entry.attributes & kAttrDirectory) != 0 &&
                        (entry.attributes & kAttrReparsePoint) == 0;
    if (folder) {
      RemoveTree(files, inner);
    } else {
      files.Delete(inner);
    }
  }
}

void RemoveTree(Files& files, const std::string& path) {
  // `keep` is empty here, so inner folders are emptied completely.
  EmptyFolder(files, path);
  files.RemoveFolder(path);
}

}  // namespace qd
