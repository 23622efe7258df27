// The connection and the recordset the database code shares, shaped after
// the application's data-access objects: a connection is opened from a
// connection string and an isolation level and then runs statements; a
// recordset object exists before it is opened and may stay unopened when
// its query is rejected.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/odbc.h"

namespace qd {

// Cursor and lock types, numbered as the data-access library numbers them.
enum CursorTypeValue : int { kOpenStatic = 3 };
enum LockTypeValue : int { kLockUnspecified = -1, kLockReadOnly = 1, kLockPessimistic = 2 };
// Options of a recordset's Open or a connection's Execute: "unspecified".
constexpr int kCmdUnspecified = -1;

class Connection {
 public:
  explicit Connection(SqlEngine& engine) : engine_(engine) {}

  // Opens the database named by `connection_string` (see SqlEngine::Open).
  // Throws RunError; the object stays closed then.
  void Open(const std::string& connection_string, int isolation_level);
  bool IsOpen() const { return link_ != nullptr; }
  const std::string& ConnectionString() const { return connection_string_; }
  int IsolationLevel() const { return isolation_level_; }

  // Runs a statement; any rows it returns are released at once. Throws
  // RunError when the connection is closed or the database rejects it.
  void Execute(const std::string& sql, int options = kCmdUnspecified);

  // The open engine connection. Throws RunError when closed.
  SqlConnection& Link();

 private:
  SqlEngine& engine_;
  std::string connection_string_;
  int isolation_level_ = kIsolationReadCommitted;  // the library's default
  std::unique_ptr<SqlConnection> link_;
};

class Recordset {
 public:
  // Opens `source` on `active_connection`. Only static cursors exist here
  // (another cursor type throws); lock type 2 locks rows pessimistically,
  // any other lets the driver choose. Throws RunError when the connection
  // is missing or closed or the database rejects the query; the recordset
  // stays closed then.
  void Open(const std::string& source, Connection* active_connection, int cursor_type,
            int lock_type, int options = kCmdUnspecified);
  // Throws RunError when the recordset is not open.
  void Close();
  bool IsOpen() const { return rows_ != nullptr; }
  // As asked for in the last Open call (0 before any).
  int CursorType() const { return cursor_type_; }
  int LockType() const { return lock_type_; }
  // The first field of the first row as text (nothing for no row or NULL).
  // Throws RunError when the recordset is not open.
  std::optional<std::string> FirstValue();

 private:
  int cursor_type_ = 0;
  int lock_type_ = 0;
  std::unique_ptr<SqlRows> rows_;
};

}  // namespace qd
