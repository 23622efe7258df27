#include "platform/files.h"

namespace qd {

bool IsPlainFile(Files& files, const std::string& path) {
  auto attributes = files.Attributes(path);
  if (!attributes) return false;
  return (*attributes & (kAttrDirectory | kAttrHidden | kAttrSystem)) == 0;
}

bool PathExists(Files& files, const std::string& path) {
  return files.Attributes(path).has_value();
}

}  // namespace qd
