// The ODBC engine on real database files through the system's driver manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "db/db_fixture.h"
#include "platform/run_error.h"

namespace qd::testing {
namespace {

using ::testing::HasSubstr;

class OdbcEngineTest : public DbTest {
 protected:
  // The error of opening `connection_string`; fails the test when it opens.
  RunError OpenFailure(const std::string& connection_string) {
    // The catch returns the error to the caller; falling past it means Open succeeded, which is
    // recorded as a failure but does not stop the test.
    try {
      engine_->Open(connection_string, kIsolationChaos);
    } catch (const RunError& error) {
      return error;
    }
    ADD_FAILURE() << "opened: " << connection_string;
    // The returned error only lets the caller go on checking; its number 0 and empty text will not
    // match any expectation, so the test reports those failures as well.
    return RunError(0, "");
  }
};

TEST_F(OdbcEngineTest, OpensSqliteFileWithEitherJetProviderAndRunsStatements) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER);");
  for (const char* provider : {"3.51", "4.0"}) {
    SCOPED_TRACE(provider);
    std::unique_ptr<SqlConnection> connection;
    // QD_EXPECT_NO_RUN_ERROR only records a failure, so the ASSERT_TRUE below is what stops the
    // loop when Open threw and left the pointer empty.
    QD_EXPECT_NO_RUN_ERROR(connection = engine_->Open(Jet("DATI.MDB", provider), kIsolationChaos));
    ASSERT_TRUE(connection);
    QD_EXPECT_NO_RUN_ERROR(connection->Execute("INSERT INTO T (A) VALUES (7) "));
    auto rows = connection->OpenStaticRows("SELECT SUM(A) FROM T", RowLock::kPessimistic);
    // The sum is 7 after the first provider and 14 after the second; here only the presence of a
    // value is checked.
    EXPECT_TRUE(rows->FirstValue().has_value());
  }
  // Each of the two providers inserted one 7 into the same file, so the sqlite3 command sees 2
  // rows summing to 14; this shows that both connection strings reached the file made above.
  EXPECT_EQ(Sqlite(Native("DATI.MDB"), "SELECT COUNT(*), SUM(A) FROM T;"), "2|14\n");
}

TEST_F(OdbcEngineTest, DataSourceIsResolvedLikeAWindowsPath) {
  // Names are matched without regard to case, as on the application's platform.
  MakeDb("dati.mdb", "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (5);");
  // Lower-case keys, an upper-case provider, spaces around '=', a quoted path and a file name in
  // another case than the one on disk must all still open the file.
  auto connection = engine_->Open(
      "provider=MICROSOFT.JET.OLEDB.4.0; data source = \"C:\\DATI\\Dati.Mdb\"", kIsolationChaos);
  EXPECT_EQ(connection->OpenStaticRows("SELECT A FROM T", RowLock::kUnspecified)->FirstValue(),
            "5");
}

// Paths and values leave and come back as UTF-8, whatever the locale of the
// process (a test program never sets one: it runs in "C").
TEST_F(OdbcEngineTest, TextTravelsAsUtf8BothWays) {
  // The cases are plain ASCII, non-ASCII folder and file names, and names holding '{', '}' and
  // '=', which ODBC connection strings treat specially.
  const struct {
    const char* folder;
    const char* file;
  } cases[] = {{"dati", "utf8.db"}, {"dati/società", "però.db"}, {"dati/b {c}", "x=y.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MakeDirs(dir_.Sub(std::string("c/") + c.folder));
    std::string native = dir_.Sub(std::string("c/") + c.folder + "/" + c.file);
    Sqlite(native, "CREATE TABLE T (A TEXT);");
    std::string windows_path = std::string("C:\\") + c.folder + "\\" + c.file;
    // Folders are written with '/' in the cases; for example "dati/società" becomes
    // "C:\dati\società\però.db".
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    try {
      auto connection = engine_->Open(
          "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + windows_path + "\"", kIsolationChaos);
      // The value mixes 2-, 3- and 4-byte UTF-8 characters; the last needs a surrogate pair in
      // UTF-16.
      connection->Execute("INSERT INTO T VALUES ('Qualità € 𝄞')");
      EXPECT_EQ(
          connection
              ->OpenStaticRows("SELECT A FROM T WHERE A LIKE 'Qualità%'", RowLock::kUnspecified)
              ->FirstValue(),
          "Qualità € 𝄞");
    } catch (const RunError& error) {
      ADD_FAILURE() << error.Describe();
    }
    // Reading through the sqlite3 command, outside the engine, shows that the stored bytes are
    // UTF-8 and not only that the text round-trips.
    EXPECT_EQ(Sqlite(native, "SELECT A FROM T;"), "Qualità € 𝄞\n");
  }
}

TEST_F(OdbcEngineTest, PathTheSqliteDriverCannotTakeIsRefusedClearly) {
  // A ';' in a folder name is accepted inside the quoted Data Source, and the test expects the
  // engine to refuse it with an error that names the path.
  MakeDirs(dir_.Sub("c/dati/a;b"));
  Sqlite(dir_.Sub("c/dati/a;b/x.db"), "CREATE TABLE T (A TEXT);");
  RunError error =
      OpenFailure("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"C:\\dati\\a;b\\x.db\"");
  EXPECT_EQ(error.Number(), kErrDatabase);
  EXPECT_THAT(error.Description(), HasSubstr("non è accettato dal driver SQLite3"));
  EXPECT_THAT(error.Description(), HasSubstr("C:\\dati\\a;b\\x.db"));
}

TEST_F(OdbcEngineTest, FirstValueOfEmptyResultOrNullIsNothing) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A TEXT); INSERT INTO T VALUES (NULL);");
  auto connection = engine_->Open(Jet("DATI.MDB"), kIsolationChaos);
  // Three cases: a query with no rows, a NULL value, and a 3000-character value that must come
  // back whole.
  EXPECT_FALSE(
      connection->OpenStaticRows("SELECT A FROM T WHERE 0", RowLock::kUnspecified)->FirstValue());
  EXPECT_FALSE(connection->OpenStaticRows("SELECT A FROM T", RowLock::kUnspecified)->FirstValue());
  std::string long_text(3000, 'x');
  connection->Execute("UPDATE T SET A = '" + long_text + "'");
  EXPECT_EQ(connection->OpenStaticRows("SELECT A FROM T", RowLock::kPessimistic)->FirstValue(),
            long_text);
}

TEST_F(OdbcEngineTest, RejectedStatementCarriesTheDriversText) {
  MakeDb("DATI.MDB");
  auto connection = engine_->Open(Jet("DATI.MDB"), kIsolationChaos);
  // Both the statement path and the rows path must carry the driver's message.
  for (bool as_rows : {false, true}) {
    SCOPED_TRACE(as_rows);
    try {
      if (as_rows)
        connection->OpenStaticRows("SELECT * FROM MANCANTE", RowLock::kPessimistic);
      else
        connection->Execute("SELECT * FROM MANCANTE");
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrDatabase);
      EXPECT_THAT(error.Description(), HasSubstr("no such table: MANCANTE"));
    }
  }
}

// A missing file, or one that holds no database, fails to open and is left
// exactly as it was: the driver never gets the chance to make a new database.
TEST_F(OdbcEngineTest, MissingOrForeignFileFailsAndNothingIsCreated) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    size_t size;
    const char* message;
  };
  // Sizes are given because std::string(content, size) takes exactly that many bytes; "SQLite
  // format" is a 13-byte prefix of the SQLite 3 header cut short.
  const Case cases[] = {
      {"MANCA.MDB", nullptr, 0, "Database non trovato: C:\\dati\\MANCA.MDB"},
      {"VUOTO.MDB", "", 0, "non è un database riconosciuto"},
      {"TESTO.MDB", "just some text, not a database at all", 37, "non è un database riconosciuto"},
      {"CORTO.MDB", "SQLite format", 13, "non è un database riconosciuto"},
      {"SQLITE2.MDB", "** This file contains an SQLite 2.1 database **", 47,
       "non è un database riconosciuto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) WriteFile(Native(c.name), std::string(c.content, c.size));
    RunError error = OpenFailure(Jet(c.name));
    EXPECT_EQ(error.Number(), kErrDatabase);
    EXPECT_THAT(error.Description(), HasSubstr(c.message));
    // A file that existed must keep its exact bytes, and a missing one must still be missing, so a
    // failed open never creates or rewrites a database.
    if (c.content)
      EXPECT_EQ(ReadFile(Native(c.name)), std::string(c.content, c.size));
    else
      EXPECT_FALSE(NativeExists(Native(c.name)));
  }
  // A folder is not a database file either.
  MakeDirs(Native("CARTELLA.MDB"));
  // A folder with a database name counts as a missing database.
  EXPECT_THAT(OpenFailure(Jet("CARTELLA.MDB")).Description(), HasSubstr("Database non trovato"));
}

TEST_F(OdbcEngineTest, JetFileGoesToTheAccessDriver) {
  // The first bytes of a Jet 3 file; no Access driver exists on this system,
  // so the error names the driver that was wanted and the file stays as it is.
  std::string header("\x00\x01\x00\x00Standard Jet DB\x00\x00\x00\x00\x00", 24);
  // The header is padded with NULs to 2048 bytes.
  std::string content = header + std::string(2048 - header.size(), '\0');
  for (const char* name : {"JET3.MDB", "ACE.ACCDB"}) {
    SCOPED_TRACE(name);
    std::string bytes = content;
    // "Standard Jet DB" is 15 characters, so the ACCDB file differs only in those bytes at offset
    // 4.
    if (std::string(name) == "ACE.ACCDB") bytes.replace(4, 15, "Standard ACE DB");
    WriteFile(Native(name), bytes);
    RunError error = OpenFailure(Jet(name, "4.0"));
    EXPECT_EQ(error.Number(), kErrDatabase);
    EXPECT_THAT(error.Description(), HasSubstr("driver Access"));
    EXPECT_THAT(error.Description(), HasSubstr(name));
    EXPECT_EQ(ReadFile(Native(name)), bytes);
  }
}

TEST_F(OdbcEngineTest, OnlyTheJetConnectionStringsAreAccepted) {
  MakeDb("DATI.MDB");
  const struct {
    std::string connection_string;
    const char* message;
  } cases[] = {
      {"", "Stringa di connessione non valida"},
      {"Provider=SQLOLEDB;Data Source=C:\\dati\\DATI.MDB", "Provider non supportato: \"SQLOLEDB\""},
      {"Data Source=C:\\dati\\DATI.MDB", "Provider non supportato"},
      {"Provider=Microsoft.Jet.OLEDB.3.51;Persist Security Info=False;Data Source=",
       "Nessun database"},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Persist Security Info=False", "Nessun database"},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"C:\\dati\\DATI.MDB",
       "Stringa di connessione non valida"},
      {"C:\\dati\\DATI.MDB", "Stringa di connessione non valida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection_string);
    RunError error = OpenFailure(c.connection_string);
    EXPECT_EQ(error.Number(), kErrDatabase);
    EXPECT_THAT(error.Description(), HasSubstr(c.message));
  }
}

// SQLite's DROP INDEX takes no ON clause, so the engine must turn the Jet form into one SQLite
// accepts.
TEST_F(OdbcEngineTest, DropIndexOnTableIsAdaptedForSqlite) {
  MakeDb("DATI.MDB",
         "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16));"
         "CREATE TABLE ALTRA (X INTEGER);"
         "CREATE INDEX prod ON ARTICOLI_TEMP (PRODOTTO, SIGLA);"
         "CREATE INDEX altro ON ALTRA (X);");
  auto connection = engine_->Open(Jet("DATI.MDB"), kIsolationChaos);
  QD_EXPECT_NO_RUN_ERROR(connection->Execute("DROP INDEX prod ON ARTICOLI_TEMP "));
  // Only prod went; the index on the other table stays.
  EXPECT_EQ(Sqlite(Native("DATI.MDB"), "SELECT name FROM sqlite_master WHERE type='index';"),
            "altro\n");
  // Names in any case, like the Jet engine takes them.
  connection->Execute("CREATE INDEX prod ON ARTICOLI_TEMP (PRODOTTO, SIGLA)");
  // The names match prod and ARTICOLI_TEMP only without regard to case.
  QD_EXPECT_NO_RUN_ERROR(connection->Execute("drop index PROD on articoli_temp"));

  // An index that is not on the named table is left alone, and so is a
  // missing one: both are refused as the Jet engine refuses them.
  for (const char* statement :
       {"DROP INDEX altro ON ARTICOLI_TEMP ", "DROP INDEX prod ON ARTICOLI_TEMP ",
        "DROP INDEX prod ON MANCANTE "}) {
    SCOPED_TRACE(statement);
    EXPECT_THROW(connection->Execute(statement), RunError);
  }
  // The refused drops removed nothing, so altro is still the only index.
  EXPECT_EQ(Sqlite(Native("DATI.MDB"), "SELECT name FROM sqlite_master WHERE type='index';"),
            "altro\n");
}

TEST_F(OdbcEngineTest, LockedDatabaseFailsAfterTheWaitInsteadOfHanging) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER);");
  // The connection opens before the lock is taken, so the failures below come from statements run
  // while another process holds the file.
  auto connection = engine_->Open(Jet("DATI.MDB"), kIsolationChaos);
  {
    LockHolder lock(Native("DATI.MDB"));
    ASSERT_TRUE(lock.Locked());
    EXPECT_THROW(connection->OpenStaticRows("SELECT COUNT(*) FROM T", RowLock::kPessimistic),
                 RunError);
    EXPECT_THROW(connection->Execute("INSERT INTO T VALUES (1)"), RunError);
  }
  // Once the LockHolder's scope ends the lock is gone, and the same connection writes again.
  QD_EXPECT_NO_RUN_ERROR(connection->Execute("INSERT INTO T VALUES (1)"));
}

// A level the driver refuses leaves its default, it does not fail the opening.
TEST_F(OdbcEngineTest, EveryIsolationLevelOpens) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER);");
  // Each of the six levels inserts one row, so the final count of 6 proves every opening worked.
  for (int level : {kIsolationUnspecified, kIsolationChaos, kIsolationReadUncommitted,
                    kIsolationReadCommitted, kIsolationRepeatableRead, kIsolationSerializable}) {
    SCOPED_TRACE(level);
    try {
      auto connection = engine_->Open(Jet("DATI.MDB"), level);
      connection->Execute("INSERT INTO T VALUES (1)");
    } catch (const RunError& error) {
      ADD_FAILURE() << error.Describe();
    }
  }
  EXPECT_EQ(Sqlite(Native("DATI.MDB"), "SELECT COUNT(*) FROM T;"), "6\n");
}

TEST_F(OdbcEngineTest, RowsOutliveTheirConnection) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (9);");
  auto connection = engine_->Open(Jet("DATI.MDB"), kIsolationChaos);
  auto rows = connection->OpenStaticRows("SELECT A FROM T", RowLock::kUnspecified);
  // The rows are read only after their connection is destroyed.
  connection.reset();
  EXPECT_EQ(rows->FirstValue(), "9");
}

// A machine where the SQLite3 driver is installed but not registered with
// the driver manager still opens the file, through the driver's library.
TEST_F(OdbcEngineTest, FindsTheSqliteDriverWhenItIsNotRegistered) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (4);");
  MakeDirs(dir_.Sub("odbc"));
  // Empty ini files leave the driver manager with no registered driver, so the engine must find
  // the SQLite driver by itself.
  WriteFile(dir_.Sub("odbc/odbcinst.ini"), "");
  WriteFile(dir_.Sub("odbc/odbc.ini"), "");
  const char* old_sysini = std::getenv("ODBCSYSINI");
  std::string saved = old_sysini ? old_sysini : "";
  // With unixODBC, ODBCSYSINI names the folder where odbcinst.ini and odbc.ini are read.
  setenv("ODBCSYSINI", dir_.Sub("odbc").c_str(), 1);
  std::optional<std::string> value;
  // The error is caught here, not left to the test framework, so that the variable is always
  // restored below.
  try {
    value = engine_->Open(Jet("DATI.MDB"), kIsolationChaos)
                ->OpenStaticRows("SELECT A FROM T", RowLock::kUnspecified)
                ->FirstValue();
  } catch (const RunError& error) {
    ADD_FAILURE() << error.Describe();
  }
  // The earlier value is put back, or the variable removed, so later tests see the environment as
  // it was.
  if (old_sysini)
    setenv("ODBCSYSINI", saved.c_str(), 1);
  else
    unsetenv("ODBCSYSINI");
  // An empty optional, left when Open failed, does not equal "4".
  EXPECT_EQ(value, "4");
}

}  // namespace
}  // namespace qd::testing
