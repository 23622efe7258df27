// What the fuzz targets share: a check that ends the run where it fails, so
// that the fuzzer keeps the input, and the reading of an input's leading
// lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace qd::testing {

// The input's first line (without its LF), taken off it; the whole input
// when it has no LF.
inline std::string_view TakeLine(std::string_view& input) {
  const size_t end = input.find('\n');
  if (end == std::string_view::npos) {
    const std::string_view line = input;
    input = {};
    return line;
  }
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end + 1);
  return line;
}

}  // namespace qd::testing
