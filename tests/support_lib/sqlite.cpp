#include "support_lib/sqlite.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support_lib/temp_dir.h"

namespace qd::testing {

std::string Sqlite(const std::string& native_db, const std::string& sql) {
  // The script and the output go through files: no text of the test is ever
  // read by a shell.
  TempDir scratch;
  WriteFile(scratch.Sub("in.sql"), sql);
  std::string command = "sqlite3 -batch -bail '" + native_db + "' < '" + scratch.Sub("in.sql") +
                        "' > '" + scratch.Sub("out.txt") + "' 2>&1";
  int status = std::system(command.c_str());
  std::string output = ReadFile(scratch.Sub("out.txt"));
  EXPECT_EQ(status, 0) << "sqlite3 failed on: " << sql << "\n" << output;
  return output;
}

}  // namespace qd::testing
