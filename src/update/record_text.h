// The text of the records a run leaves for the runs after it (in the
// profile, and in the folders it installs into): lines ending in CR LF, the
// last of them the CRC-32 of all the lines before it, so that a record cut
// short or changed is recognised and set aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd {

inline constexpr char kRecordLineEnd[] = "\r\n";

// `text` (whole lines) followed by its check line.
std::string Sealed(std::string text);
// The lines `text` seals with its last line; nothing, with `why` set, when
// the check line is missing or does not match.
std::optional<std::vector<std::string>> Unsealed(const std::string& text, std::string& why);

// A CRC-32 as eight small hexadecimal digits, and back.
std::string CrcText(uint32_t crc);
bool ParseHex8(const std::string& text, uint32_t& value);
// Decimal digits only, at most 19 of them.
bool ParseDecimal(const std::string& text, uint64_t& value);
// True when `text` holds a control character (which a record line cannot).
bool HasControl(const std::string& text);
// True when `text` starts with `prefix`; `rest` is then what follows it.
bool StartsWith(const std::string& text, const char* prefix, std::string& rest);
// `text` cut at each space, at most `parts` pieces: the last takes the rest
// of the line, spaces included. Fewer pieces when there are fewer spaces.
std::vector<std::string> SplitFields(const std::string& text, size_t parts);

}  // namespace qd
