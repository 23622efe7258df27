#include "platform/console.h"

namespace qd {

// A POSIX terminal takes the same UTF-8 bytes as a file.
void WriteUserText(std::FILE* stream, std::string_view utf8) {
  if (!utf8.empty()) std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

}  // namespace qd
