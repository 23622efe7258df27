// SQLite database files for tests, made and read with the sqlite3 command.
#pragma once

#include <string>

namespace qd::testing {

// Runs `sql` (statements or sqlite3 dot-commands, as a script on its input)
// on the database file; returns what it printed (rows as "a|b", one a line).
// A failing command fails the test.
std::string Sqlite(const std::string& native_db, const std::string& sql);

}  // namespace qd::testing
