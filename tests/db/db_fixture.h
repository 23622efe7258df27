// Shared pieces of the database tests: a drive C: in a temporary folder,
// SQLite database files made there with the sqlite3 command, and a process
// that holds a database locked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/odbc/odbc_engine.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/sqlite.h"

namespace qd::testing {

// Another process (the sqlite3 command) holding an exclusive lock on a
// database until this object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& native_db);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Locked() const { return locked_; }

 private:
  int pid_ = -1;
  int to_child_ = -1;
  bool locked_ = false;
};

// An ASSERT_NO_THROW that shows the error's number, description and source.
#define QD_EXPECT_NO_RUN_ERROR(statement)                         \
  try {                                                           \
    statement;                                                    \
  } catch (const ::qd::RunError& error) {                         \
    ADD_FAILURE() << #statement << " threw " << error.Describe(); \
  }

class DbTest : public ::testing::Test, public DriveSandbox {
 protected:
  DbTest() : DriveSandbox("C=c"), engine_(CreateOdbcEngine(files_, OdbcOptions{200})) {
    MakeDirs(dir_.Sub("c/dati"));
  }

  // Native path of a file in C:\dati.
  std::string Native(const std::string& name) const { return dir_.Sub("c/dati/" + name); }
  // Connection string of the given provider for a file in C:\dati.
  static std::string Jet(const std::string& name, const std::string& provider = "3.51") {
    return "Provider=Microsoft.Jet.OLEDB." + provider +
           ";Persist Security Info=False;Data Source=C:\\dati\\" + name;
  }
  // A SQLite database file C:\dati\<name> holding the statements' result.
  std::string MakeDb(const std::string& name, const std::string& sql = "") {
    std::string native = Native(name);
    Sqlite(native, sql + "PRAGMA user_version = 1;");
    return native;
  }

  std::unique_ptr<SqlEngine> engine_;
};

}  // namespace qd::testing
