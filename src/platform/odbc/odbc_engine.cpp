// The database engine over ODBC. The same source builds against unixODBC
// and against Windows' odbc32; the calls that carry text, and how the SQLite3
// driver is found and given its file, come from the platform's odbc_calls.h.
#include "odbc_calls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/odbc/odbc_engine.h"
#include "platform/odbc/utf16.h"
#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

const char kSource[] = "ODBC";

// --- Text at the call -------------------------------------------------------

// ToSql, FromSql and the calls that carry text come from odbc_calls.h of
// this build's platform folder.

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// --- Diagnostics ------------------------------------------------------------

struct Diagnostics {
  std::string text;                 // "[state] message" records joined by " "
  std::vector<std::string> states;  // the SQLSTATEs, in order
  bool Has(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

Diagnostics ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
  Diagnostics diagnostics;
  for (SQLSMALLINT record = 1; record <= 20; ++record) {
    SqlChar state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SqlChar> message(1024);
    SQLSMALLINT length = 0;
    SQLRETURN rc = GetDiagRec(handle_type, handle, record, state, &native, message.data(),
                              static_cast<SQLSMALLINT>(message.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.resize(static_cast<size_t>(length) + 1);
      rc = GetDiagRec(handle_type, handle, record, state, &native, message.data(),
                      static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!Succeeded(rc)) break;
    size_t count =
        std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), message.size() - 1);
    std::string state_text = FromSql(state, 5);
    std::string message_text = FromSql(message.data(), count);
    while (!message_text.empty() && (message_text.back() == '\n' || message_text.back() == '\r'))
      message_text.pop_back();
    if (!diagnostics.text.empty()) diagnostics.text += " ";
    diagnostics.text += "[" + state_text + "] " + message_text;
    diagnostics.states.push_back(state_text);
  }
  if (diagnostics.text.empty()) diagnostics.text = "nessun messaggio dal driver";
  return diagnostics;
}

[[noreturn]] void ThrowDiagnostics(const std::string& what, SQLSMALLINT handle_type,
                                   SQLHANDLE handle) {
  throw RunError(kErrDatabase, what + ": " + ReadDiagnostics(handle_type, handle).text, kSource);
}

// --- Handles ----------------------------------------------------------------

// The environment and connection handles of one connection. Shared by the
// connection and by the sets of rows opened on it, so that a statement
// handle is always freed before the connection it belongs to.
class Link {
 public:
  Link() {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
      throw RunError(kErrDatabase, "Gestore ODBC non disponibile", kSource);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw RunError(kErrDatabase, "Gestore ODBC non disponibile", kSource);
    }
  }
  ~Link() {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // True when connected; otherwise `failure` holds the driver's reasons.
  bool Connect(const std::string& odbc_string, Diagnostics& failure) {
    std::vector<SqlChar> in = ToSql(odbc_string);
    std::vector<SqlChar> out(1024);
    SQLSMALLINT out_length = 0;
    SQLRETURN rc = DriverConnect(dbc_, in.data(), static_cast<SQLSMALLINT>(in.size()), out.data(),
                                 static_cast<SQLSMALLINT>(out.size()), &out_length);
    if (Succeeded(rc)) {
      connected_ = true;
      return true;
    }
    failure = ReadDiagnostics(SQL_HANDLE_DBC, dbc_);
    return false;
  }

  SQLHDBC Dbc() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

class Statement {
 public:
  explicit Statement(std::shared_ptr<Link> link) : link_(std::move(link)) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, link_->Dbc(), &stmt_)))
      ThrowDiagnostics("Istruzione non allocata", SQL_HANDLE_DBC, link_->Dbc());
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SQLHSTMT Get() const { return stmt_; }

  void Run(const std::string& sql) {
    std::vector<SqlChar> text = ToSql(sql);
    SQLRETURN rc = ExecDirect(stmt_, text.data(), static_cast<SQLINTEGER>(text.size()));
    if (!Succeeded(rc) && rc != SQL_NO_DATA) ThrowDiagnostics(sql, SQL_HANDLE_STMT, stmt_);
  }

 private:
  std::shared_ptr<Link> link_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// --- Rows -------------------------------------------------------------------

// The first value is read when the set opens: a static set is a snapshot,
// and reading it at once makes a database that cannot be read (locked, say)
// fail the opening rather than a later read.
class OdbcRows final : public SqlRows {
 public:
  OdbcRows(std::shared_ptr<Link> link, const std::string& sql, RowLock lock)
      : statement_(std::move(link)) {
    SQLHSTMT stmt = statement_.Get();
    SQLRETURN rc = SetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
    if (!Succeeded(rc)) ThrowDiagnostics("Cursore statico non disponibile", SQL_HANDLE_STMT, stmt);
    if (lock == RowLock::kPessimistic) {
      // A driver that cannot lock rows substitutes the concurrency it has
      // (or refuses the attribute); the set is still opened, as the
      // application's data-access library does when a provider lacks a lock type.
      SetStmtAttr(stmt, SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK);
    }
    statement_.Run(sql);
    first_value_ = ReadFirstValue();
  }

  std::optional<std::string> FirstValue() override { return first_value_; }

 private:
  std::optional<std::string> ReadFirstValue() {
    SQLHSTMT stmt = statement_.Get();
    SQLSMALLINT columns = 0;
    if (!Succeeded(SQLNumResultCols(stmt, &columns)))
      ThrowDiagnostics("Colonne non lette", SQL_HANDLE_STMT, stmt);
    if (columns < 1) return std::nullopt;
    SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) return std::nullopt;
    if (!Succeeded(rc)) ThrowDiagnostics("Riga non letta", SQL_HANDLE_STMT, stmt);
    std::vector<SqlChar> value;
    std::array<SqlChar, 512> chunk{};
    for (;;) {
      SQLLEN indicator = 0;
      rc = SQLGetData(stmt, 1, kSqlCText, chunk.data(), sizeof(chunk), &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Succeeded(rc)) ThrowDiagnostics("Valore non letto", SQL_HANDLE_STMT, stmt);
      if (indicator == SQL_NULL_DATA) return std::nullopt;
      size_t room = chunk.size() - 1;
      size_t got = indicator == SQL_NO_TOTAL
                       ? room
                       : std::min(room, static_cast<size_t>(indicator) / sizeof(SqlChar));
      value.insert(value.end(), chunk.data(), chunk.data() + got);
      if (rc == SQL_SUCCESS) break;  // SUCCESS_WITH_INFO: truncated, more to come
    }
    return FromSql(value.data(), value.size());
  }

  Statement statement_;
  std::optional<std::string> first_value_;
};

// --- Dialect ----------------------------------------------------------------

enum class Kind { kJet, kSqlite };

// Splits off the next word (a run of non-blank characters) from `text` at `at`.
std::string NextWord(const std::string& text, size_t& at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  size_t start = at;
  while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return text.substr(start, at - start);
}

// "DROP INDEX <index> ON <table>" in the Jet dialect: the index and its
// table, when `sql` is that statement.
bool ParseDropIndexOn(const std::string& sql, std::string& index, std::string& table) {
  size_t at = 0;
  if (UCase(NextWord(sql, at)) != "DROP" || UCase(NextWord(sql, at)) != "INDEX") return false;
  index = NextWord(sql, at);
  if (index.empty() || UCase(NextWord(sql, at)) != "ON") return false;
  table = NextWord(sql, at);
  if (table.empty()) return false;
  std::string rest = Trim(sql.substr(at));
  return rest.empty() || rest == ";";
}

std::string QuoteSqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// --- Connection -------------------------------------------------------------

class OdbcConnection final : public SqlConnection {
 public:
  OdbcConnection(std::shared_ptr<Link> link, Kind kind) : link_(std::move(link)), kind_(kind) {}

  void Execute(const std::string& sql) override {
    std::string index, table;
    if (kind_ == Kind::kSqlite && ParseDropIndexOn(sql, index, table)) {
      DropSqliteIndex(index, table);
      return;
    }
    Statement statement(link_);
    statement.Run(sql);
  }

  std::unique_ptr<SqlRows> OpenStaticRows(const std::string& sql, RowLock lock) override {
    return std::make_unique<OdbcRows>(link_, sql, lock);
  }

 private:
  // SQLite names an index without its table ("DROP INDEX name"), and its
  // index names are unique in the whole database. The Jet statement fails
  // when the table has no index of that name, so the same check is made here
  // before the index is dropped: an index of that name on another table is
  // left alone.
  void DropSqliteIndex(const std::string& index, const std::string& table) {
    OdbcRows owner(link_,
                   "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = " +
                       QuoteSqlText(index) + " COLLATE NOCASE",
                   RowLock::kUnspecified);
    auto owner_table = owner.FirstValue();
    if (!owner_table || UCase(*owner_table) != UCase(table)) {
      throw RunError(kErrDatabase,
                     "DROP INDEX " + index + " ON " + table + ": l'indice " + index +
                         " non esiste nella tabella " + table,
                     kSource);
    }
    Statement statement(link_);
    statement.Run("DROP INDEX " + index);
  }

  std::shared_ptr<Link> link_;
  Kind kind_;
};

// --- Engine -----------------------------------------------------------------

// The connection string's "key=value" pairs; keys are matched without regard
// to case, and a value may stand in double or single quotes.
bool ParseConnectionString(const std::string& text, std::string& provider,
                           std::string& data_source) {
  size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    size_t equals = text.find('=', at);
    size_t semicolon = text.find(';', at);
    if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
      if (!Trim(
               text.substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at))
               .empty())
        return false;
      if (semicolon == std::string::npos) break;
      at = semicolon + 1;
      continue;
    }
    std::string key = UCase(Trim(text.substr(at, equals - at)));
    at = equals + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    std::string value;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      char quote = text[at];
      size_t close = text.find(quote, at + 1);
      if (close == std::string::npos) return false;
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
      size_t next = text.find(';', at);
      if (!Trim(text.substr(at, next == std::string::npos ? std::string::npos : next - at)).empty())
        return false;
      at = next == std::string::npos ? text.size() : next + 1;
    } else {
      size_t next = text.find(';', at);
      value = Trim(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next == std::string::npos ? text.size() : next + 1;
    }
    if (key == "PROVIDER") provider = value;
    if (key == "DATA SOURCE") data_source = value;
    any = true;
  }
  return any;
}

// A value in an ODBC connection string, in braces when it would otherwise
// end the pair early (the Access drivers read braces; the SQLite3 driver
// does not, see Open).
std::string OdbcValue(const std::string& value) {
  if (value.find(';') == std::string::npos && (value.empty() || value[0] != '{')) return value;
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}


class OdbcEngine final : public SqlEngine {
 public:
  OdbcEngine(Files& files, const OdbcOptions& options) : files_(files), options_(options) {}

  std::unique_ptr<SqlConnection> Open(const std::string& connection_string,
                                      int isolation_level) override {
    const std::string data_source = DataSourceOf(connection_string);
    const std::string native = files_.NativePath(data_source);
    const Kind kind = Identify(data_source, native);

    Diagnostics failure;
    for (const std::string& attempt : DriverConnections(kind, data_source, native)) {
      auto link = std::make_shared<Link>();
      if (link->Connect(attempt, failure)) {
        SetIsolation(*link, isolation_level);
        return std::make_unique<OdbcConnection>(std::move(link), kind);
      }
      // Only a driver the manager does not know sends us on to the next one.
      if (!failure.Has("IM002") && !failure.Has("01000") && !failure.Has("IM003")) break;
    }
    throw RunError(kErrDatabase,
                   "Database " + data_source + " non aperto (" +
                       (kind == Kind::kJet ? "driver Access" : "driver SQLite3") +
                       "): " + failure.text,
                   kSource);
  }

 private:
  // The database file the data-access library's connection string names,
  // with the one provider family this engine stands in for. Throws RunError.
  static std::string DataSourceOf(const std::string& connection_string) {
    std::string provider, data_source;
    if (!ParseConnectionString(connection_string, provider, data_source))
      throw RunError(kErrDatabase,
                     "Stringa di connessione non valida: \"" + connection_string + "\"", kSource);
    std::string upper_provider = UCase(provider);
    if (upper_provider != "MICROSOFT.JET.OLEDB.3.51" && upper_provider != "MICROSOFT.JET.OLEDB.4.0")
      throw RunError(kErrDatabase,
                     "Provider non supportato: \"" + provider +
                         "\" nella stringa di connessione \"" + connection_string + "\"",
                     kSource);
    if (data_source.empty())
      throw RunError(kErrDatabase,
                     "Nessun database (Data Source) nella stringa di connessione \"" +
                         connection_string + "\"",
                     kSource);
    return data_source;
  }

  // The ODBC connection strings to try for the file, in order: each names
  // a driver the manager may know under that name.
  std::vector<std::string> DriverConnections(Kind kind, const std::string& data_source,
                                             const std::string& native) const {
    std::vector<std::string> attempts;
    if (kind == Kind::kJet) {
      for (const char* driver :
           {"Microsoft Access Driver (*.mdb, *.accdb)", "Microsoft Access Driver (*.mdb)"})
        attempts.push_back("Driver={" + std::string(driver) + "};Dbq=" + OdbcValue(native) + ";");
      return attempts;
    }
    // The SQLite3 driver takes the file name up to the first ";" and knows
    // no quoting: such a path would name another file.
    std::string driver_path = SqliteDriverPath(native);
    if (driver_path.find(';') != std::string::npos ||
        (!driver_path.empty() && driver_path[0] == '{'))
      throw RunError(kErrDatabase,
                     "Il percorso del database non è accettato dal driver SQLite3 (contiene "
                     "\";\"): " +
                         data_source,
                     kSource);
    // NoCreat: the driver never makes an empty database in place of a
    // missing file, should the file vanish after it was identified.
    std::string tail = ";Database=" + driver_path +
                       ";NoCreat=1;Timeout=" + std::to_string(options_.busy_timeout_ms) + ";";
    attempts.push_back("Driver={SQLite3}" + tail);
    attempts.push_back("Driver={SQLite3 ODBC Driver}" + tail);
    for (const std::string& library : SqliteDriverLibraries())
      attempts.push_back("Driver=" + OdbcValue(library) + tail);
    return attempts;
  }

  // Reads the file's header. Throws when the file is missing or holds no
  // database this engine knows; never creates anything.
  Kind Identify(const std::string& data_source, const std::string& native) {
    std::filesystem::path path;
    try {
      path = std::filesystem::path(
          std::u8string(reinterpret_cast<const char8_t*>(native.data()), native.size()));
    } catch (const std::exception&) {  // not UTF-8: no file can have that name
      throw RunError(kErrDatabase, "Database non trovato: " + data_source, kSource);
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
      throw RunError(kErrDatabase, "Database non trovato: " + data_source, kSource);
    std::ifstream in(path, std::ios::binary);
    std::array<char, 20> header{};
    in.read(header.data(), header.size());
    if (!in && in.gcount() == 0 && !in.eof())
      throw RunError(kErrDatabase, "Database non leggibile: " + data_source, kSource);
    std::string bytes(header.data(), static_cast<size_t>(in.gcount()));
    static const std::string kSqlite("SQLite format 3\0", 16);
    static const std::string kJet("Standard Jet DB\0", 16);
    static const std::string kAce("Standard ACE DB\0", 16);
    if (bytes.compare(0, kSqlite.size(), kSqlite) == 0) return Kind::kSqlite;
    if (bytes.size() >= 20 && (bytes.compare(4, 16, kJet) == 0 || bytes.compare(4, 16, kAce) == 0))
      return Kind::kJet;
    throw RunError(kErrDatabase, "Il file non è un database riconosciuto: " + data_source, kSource);
  }

  // The isolation level of the data-access library, mapped to ODBC's.
  // Chaos (16) - "pending changes of more isolated transactions cannot be
  // overwritten" - has no ODBC counterpart; the tool never opens a
  // transaction (every statement commits on its own), so the nearest
  // faithful choice is to ask for nothing and keep the driver's default.
  // An unspecified level does the same. A level the driver refuses is
  // left at its default as well, the way a provider substitutes the level
  // it supports.
  static void SetIsolation(Link& link, int isolation_level) {
    SQLULEN odbc_level = 0;
    switch (isolation_level) {
      case kIsolationReadUncommitted:
        odbc_level = SQL_TXN_READ_UNCOMMITTED;
        break;
      case kIsolationReadCommitted:
        odbc_level = SQL_TXN_READ_COMMITTED;
        break;
      case kIsolationRepeatableRead:
        odbc_level = SQL_TXN_REPEATABLE_READ;
        break;
      case kIsolationSerializable:
        odbc_level = SQL_TXN_SERIALIZABLE;
        break;
      default:
        return;
    }
    SetConnectAttr(link.Dbc(), SQL_ATTR_TXN_ISOLATION, odbc_level);
  }

  Files& files_;
  OdbcOptions options_;
};

}  // namespace

std::unique_ptr<SqlEngine> CreateOdbcEngine(Files& files, const OdbcOptions& options) {
  return std::make_unique<OdbcEngine>(files, options);
}

}  // namespace qd
