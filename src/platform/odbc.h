// What the database code asks of the database engine: open a connection from
// a Jet-style connection string, run a statement, open a query as a static
// set of rows. The backend (ODBC) picks the driver from the database file's
// own header. Blocking, single-threaded. Every failure throws RunError with
// number kErrDatabase and the driver's own diagnostic text.
#pragma once

#include <memory>
#include <optional>
#include <string>
namespace qd {

// Isolation levels as the application's data-access library numbers them
// (the value a connection is given before it opens).
enum IsolationLevel : int {
  kIsolationUnspecified = -1,
  kIsolationChaos = 16,
  kIsolationReadUncommitted = 256,
  kIsolationReadCommitted = 4096,
  kIsolationRepeatableRead = 65536,
  kIsolationSerializable = 1048576,
};

// How the rows of a static set are locked while it is open.
enum class RowLock {
  kUnspecified,  // the driver's default
  kPessimistic,  // locked as they are read
};

// An open static set of rows: the query ran and its rows are fixed. Closed
// (its statement released) when destroyed.
class SqlRows {
 public:
  virtual ~SqlRows() = default;
  // The first column of the first row as text; nothing when there is no row
  // or the value is NULL. Throws RunError.
  virtual std::optional<std::string> FirstValue() = 0;
};

// An open connection; disconnected when destroyed (rows still open keep it
// alive until they are destroyed too).
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs a statement of the Jet dialect; the backend adapts statements the
  // driver words differently. Any rows it returns are released at once.
  // Throws RunError when the database rejects it.
  virtual void Execute(const std::string& sql) = 0;
  // Runs a query and keeps its rows as a static set. Throws RunError when
  // the database rejects it.
  virtual std::unique_ptr<SqlRows> OpenStaticRows(const std::string& sql, RowLock lock) = 0;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  // `connection_string`: "Provider=Microsoft.Jet.OLEDB.3.51;...;Data Source=<file>"
  // or the same with provider "Microsoft.Jet.OLEDB.4.0"; the file is a path
  // in Windows form. `isolation_level`: an IsolationLevel value.
  // Throws RunError when the string is not one of these, the file is missing
  // or is not a database this engine knows, or the driver refuses. Never
  // creates a database file.
  virtual std::unique_ptr<SqlConnection> Open(const std::string& connection_string,
                                              int isolation_level) = 0;
};

}  // namespace qd
