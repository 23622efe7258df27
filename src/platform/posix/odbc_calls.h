// The ODBC calls of unixODBC, and where the SQLite3 driver lies.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qd {

// unixODBC: the narrow calls, with UTF-8 as it stands. The SQLite3 driver
// has only the narrow calls, and unixODBC (2.3.11, measured) hands it wide
// text cut to the low byte of each UTF-16 unit, whatever the locale: a
// path or a value with "à" or "€" would reach the database corrupted. UTF-8
// is SQLite's own character set, so narrow calls carry the text unchanged.
using SqlChar = SQLCHAR;
inline constexpr SQLSMALLINT kSqlCText = SQL_C_CHAR;

inline std::vector<SqlChar> ToSql(const std::string& text) {
  return std::vector<SqlChar>(text.begin(), text.end());
}
inline std::string FromSql(const SqlChar* text, size_t count) {
  return std::string(reinterpret_cast<const char*>(text), count);
}
inline SQLRETURN DriverConnect(SQLHDBC dbc, SqlChar* in, SQLSMALLINT in_length, SqlChar* out,
                               SQLSMALLINT out_size, SQLSMALLINT* out_length) {
  return SQLDriverConnect(dbc, nullptr, in, in_length, out, out_size, out_length,
                          SQL_DRIVER_NOPROMPT);
}
inline SQLRETURN ExecDirect(SQLHSTMT stmt, SqlChar* sql, SQLINTEGER length) {
  return SQLExecDirect(stmt, sql, length);
}
inline SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                            SqlChar* state, SQLINTEGER* native, SqlChar* message,
                            SQLSMALLINT size, SQLSMALLINT* length) {
  return SQLGetDiagRec(type, handle, record, state, native, message, size, length);
}
inline SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLULEN value) {
  return SQLSetStmtAttr(stmt, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}
inline SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLULEN value) {
  return SQLSetConnectAttr(dbc, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}

// The SQLite3 driver opens the path as it is.
inline std::string SqliteDriverPath(const std::string& native) { return native; }

// Where Debian-like systems keep the SQLite3 ODBC driver, for a machine on
// which it is installed but not registered with the driver manager.
inline std::vector<std::string> SqliteDriverLibraries() {
  std::vector<std::string> found;
  static const char* const kFolders[] = {
      "/usr/lib/x86_64-linux-gnu/odbc",
      "/usr/lib/aarch64-linux-gnu/odbc",
      "/usr/lib/i386-linux-gnu/odbc",
      "/usr/lib/arm-linux-gnueabihf/odbc",
      "/usr/lib/odbc",
      "/usr/lib64/odbc",
      "/usr/local/lib/odbc",
      "/usr/lib64",
      "/usr/local/lib",
      "/usr/lib",
  };
  for (const char* folder : kFolders) {
    std::string path = std::string(folder) + "/libsqlite3odbc.so";
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) found.push_back(path);
  }
  return found;
}

}  // namespace qd
