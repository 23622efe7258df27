// Answers the queries of windows_probe.c with our POSIX profile reader and
// PE version reader, over the drive table given as the first argument
// ("C=/some/folder"). Same input and output forms; texts are in Windows-1252
// on the wire, as the system's single-byte functions take and give them, and
// in UTF-8 inside the tool.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_profile.h"
#include "platform/posix/posix_version.h"
#include "platform/posix/windows_1252.h"

namespace {

// "x" + hex text in Windows-1252, in UTF-8.
std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return qd::Windows1252ToUtf8(out);
}

std::string Hex(const std::string& data) {
  std::string out;
  char pair[3];
  for (unsigned char c : data) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DRIVE-TABLE < queries\n", argv[0]);
    return 2;
  }
  qd::DriveTable table = qd::DriveTable::Parse(argv[1]);
  qd::PosixFiles files(table);
  qd::PosixProfile profile(files);
  qd::PosixVersionInfo versions(files);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields = Split(line);
    if (fields.size() == 4 && fields[0] == "P") {
      std::string value = profile.GetString(Unhex(fields[2]), Unhex(fields[3]), "NotFound", 256,
                                            Unhex(fields[1]));
      value = qd::Utf8ToWindows1252(value);
      std::printf("P %zu %s\n", value.size(), Hex(value).c_str());
    } else if (fields.size() == 5 && fields[0] == "W") {
      bool written = profile.WriteString(Unhex(fields[2]), Unhex(fields[3]), Unhex(fields[4]),
                                         Unhex(fields[1]));
      std::printf("W %d\n", written ? 1 : 0);
    } else if (fields.size() == 2 && fields[0] == "V") {
      auto version = versions.Query(Unhex(fields[1]));
      if (!version)
        std::printf("V 0 0 0\n");
      else
        std::printf("V %u %u %u\n", version->block_size, version->file_version_ms,
                    version->file_version_ls);
    } else {
      std::printf("?\n");
    }
  }
  return 0;
}
