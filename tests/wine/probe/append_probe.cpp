// Appends numbered lines to one file through the Windows file services, one
// Append per line, as the run log does; several of these at once under one
// prefix stand for runs of one profile logging together.
//
//   append_probe <file> <writer> <lines>
//
// Each line: "writer <writer> line <n>" and CR LF. Prints "ok" once every
// line went out, or the first error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/run_error.h"
#include "platform/win32/win32_files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: append_probe <file> <writer> <lines>\n");
    return 2;
  }
  qd::Win32Files files;
  const int lines = std::atoi(argv[3]);
  try {
    for (int n = 0; n < lines; ++n)
      files.Append(argv[1], "writer " + std::string(argv[2]) + " line " + std::to_string(n) + "\r\n");
  } catch (const qd::RunError& error) {
    std::printf("%s\n", error.Describe().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
