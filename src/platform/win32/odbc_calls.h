// The ODBC calls of Windows, and of Wine (which has no ANSI
// SQLDriverConnectA): the wide calls, UTF-8 converted at the call.
#pragma once

#include <windows.h>

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "platform/odbc/utf16.h"

namespace qd {

using SqlChar = SQLWCHAR;
inline constexpr SQLSMALLINT kSqlCText = SQL_C_WCHAR;
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));

inline std::vector<SqlChar> ToSql(const std::string& text) {
  std::u16string wide = Utf8ToUtf16(text);
  return std::vector<SqlChar>(wide.begin(), wide.end());
}
inline std::string FromSql(const SqlChar* text, size_t count) {
  return Utf16ToUtf8(std::u16string(text, text + count));
}
inline SQLRETURN DriverConnect(SQLHDBC dbc, SqlChar* in, SQLSMALLINT in_length, SqlChar* out,
                               SQLSMALLINT out_size, SQLSMALLINT* out_length) {
  return SQLDriverConnectW(dbc, nullptr, in, in_length, out, out_size, out_length,
                           SQL_DRIVER_NOPROMPT);
}
inline SQLRETURN ExecDirect(SQLHSTMT stmt, SqlChar* sql, SQLINTEGER length) {
  return SQLExecDirectW(stmt, sql, length);
}
inline SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                            SqlChar* state, SQLINTEGER* native, SqlChar* message,
                            SQLSMALLINT size, SQLSMALLINT* length) {
  return SQLGetDiagRecW(type, handle, record, state, native, message, size, length);
}
inline SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLULEN value) {
  return SQLSetStmtAttrW(stmt, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}
inline SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLULEN value) {
  return SQLSetConnectAttrW(dbc, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}

// The file name the SQLite3 driver is given. Under Wine that driver is the
// host's own, reached through Wine's bridge to the host's driver manager,
// and it opens host paths: "Z:\\srv\\dati.mdb" becomes "/srv/dati.mdb". On
// Windows itself (no such bridge) the path stays as it is.
inline std::string SqliteDriverPath(const std::string& native) {
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto to_unix = kernel == nullptr ? nullptr
                                   : reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(
                                         GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (to_unix == nullptr) return native;
  std::u16string wide = Utf8ToUtf16(native);
  std::wstring name(wide.begin(), wide.end());
  char* unix_name = to_unix(name.c_str());
  if (unix_name == nullptr) return native;
  std::string result(unix_name);
  HeapFree(GetProcessHeap(), 0, unix_name);
  return result;
}

// The SQLite3 driver is found through the driver manager only.
inline std::vector<std::string> SqliteDriverLibraries() { return {}; }

}  // namespace qd
