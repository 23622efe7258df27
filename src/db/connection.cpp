/*
 * Wraps an engine link in connection and recordset objects. Each holds at most one open engine
 * object and throws RunError on a second Open or on use while closed. A recordset reaches the
 * engine only through its connection's Link.
 */
#include "db/connection.h"

#include "platform/run_error.h"

namespace qd {

void Connection::Open(const std::string& connection_string, int isolation_level) {
  if (link_) throw RunError(kErrDatabase, "La connessione al database è già aperta");
  connection_string_ = connection_string;
  isolation_level_ = isolation_level;
  // The string and level are stored before engine_.Open. If that call throws, link_ stays null and
  // the object stays closed, yet it reports the new string and level.
  link_ = engine_.Open(connection_string, isolation_level);
}

void Connection::Execute(const std::string& sql, int /*options*/) { Link().Execute(sql); }

SqlConnection& Connection::Link() {
  if (!link_) throw RunError(kErrDatabase, "La connessione al database non è aperta");
  return *link_;
}

void Recordset::Open(const std::string& source, Connection* active_connection, int cursor_type,
                     int lock_type, int /*options*/) {
  if (rows_) throw RunError(kErrDatabase, "Il recordset è già aperto");
  // Recorded before any check, so CursorType and LockType report the request even when Open
  // throws.
  cursor_type_ = cursor_type;
  lock_type_ = lock_type;
  if (active_connection == nullptr)
    throw RunError(kErrDatabase, "Il recordset non ha una connessione al database");
  if (cursor_type != kOpenStatic)
    throw RunError(kErrDatabase, "Tipo di cursore non disponibile: " + std::to_string(cursor_type));
  // Only 2 maps to pessimistic; -1 and 1 both leave the lock to the driver.
  RowLock lock = lock_type == kLockPessimistic ? RowLock::kPessimistic : RowLock::kUnspecified;
  rows_ = active_connection->Link().OpenStaticRows(source, lock);
}

void Recordset::Close() {
  if (!rows_) throw RunError(kErrDatabase, "Il recordset non è aperto");
  rows_.reset();
}

std::optional<std::string> Recordset::FirstValue() {
  if (!rows_) throw RunError(kErrDatabase, "Il recordset non è aperto");
  return rows_->FirstValue();
}

}  // namespace qd
