// Feeds arbitrary bytes to the PE version-resource reader. Whatever the
// input, it must return (with or without a version) and never read outside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/posix/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto version = qd::ParsePeVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (version && version->block_size == 0) __builtin_trap();  // a found block is never empty
  return 0;
}
