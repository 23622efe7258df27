// The connection strings, the shared recordset and the field type names.
#include "db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "db/db_fixture.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"

namespace qd::testing {
namespace {

// The fixture builds a Database over the engine from DbTest, with a memory log and settings that
// name C:\dati\DATI.MDB as ACCESS. Tests change settings_ after db_ is built and expect the change
// to take effect.
class DatabaseTest : public DbTest {
 protected:
  DatabaseTest() : db_(*engine_, log_, settings_) {
    settings_.PathDb = "C:\\dati\\";
    settings_.NomeDb = "DATI.MDB";
    settings_.TipoDb = "ACCESS";
  }

  // ConnAdo opened on C:\dati\DATI.MDB, made from `sql`.
  void OpenDb(const std::string& sql = "") {
    MakeDb("DATI.MDB", sql);
    // The isolation level passed here is the one the connection later reports as 16.
    QD_EXPECT_NO_RUN_ERROR(db_.OpenConnection(Jet("DATI.MDB"), kIsolationChaos));
  }

  MemoryLog log_;
  Settings settings_;
  // db_ is declared after log_ and settings_, so both exist before its constructor receives them.
  Database db_;
};

// The provider is picked only by an exact match on TipoDb, and PathDb is joined to the name with
// no separator. For example, "C:\DB" gives "C:\DBDATI.MDB". Each call writes two log lines, even
// when the result is empty.
TEST_F(DatabaseTest, ConnectionStringByDatabaseType) {
  const struct {
    const char* tipo_db;
    const char* path_db;
    const char* expected;
  } cases[] = {
      {"ACCESS", "C:\\DB\\",
       "Provider=Microsoft.Jet.OLEDB.3.51;Persist Security Info=False;Data "
       "Source=C:\\DB\\DATI.MDB"},
      {"ACCESS2000", "C:\\DB\\",
       "Provider=Microsoft.Jet.OLEDB.4.0;Persist Security Info=False;Data Source=C:\\DB\\DATI.MDB"},
      // The file name is joined to the folder as it stands.
      {"ACCESS", "C:\\DB",
       "Provider=Microsoft.Jet.OLEDB.3.51;Persist Security Info=False;Data Source=C:\\DBDATI.MDB"},
      {"ACCESS2000", "",
       "Provider=Microsoft.Jet.OLEDB.4.0;Persist Security Info=False;Data Source=DATI.MDB"},
      // Only the exact words count.
      {"access", "C:\\DB\\", ""},
      {"Access2000", "C:\\DB\\", ""},
      {"ACCESS ", "C:\\DB\\", ""},
      {"SQL", "C:\\DB\\", ""},
      {"SQLXP", "C:\\DB\\", ""},
      {"", "C:\\DB\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TipoDb \"") + c.tipo_db + "\" PathDb \"" + c.path_db + "\"");
    settings_.TipoDb = c.tipo_db;
    settings_.PathDb = c.path_db;
    // The log is cleared so that only this call's two lines are compared.
    log_.lines.clear();
    EXPECT_EQ(db_.DBStrConnectLir("DATI.MDB"), c.expected);
    EXPECT_THAT(log_.lines,
                ::testing::ElementsAre(std::string("Tipo Database: ") + c.tipo_db,
                                       std::string("Stringa connessione: ") + c.expected));
  }
}

TEST_F(DatabaseTest, ConnectionStringOpensTheDatabaseItNames) {
  MakeDb("DATI.MDB", "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (1);");
  for (const char* tipo_db : {"ACCESS", "ACCESS2000"}) {
    SCOPED_TRACE(tipo_db);
    settings_.TipoDb = tipo_db;
    Database db(*engine_, log_, settings_);
    QD_EXPECT_NO_RUN_ERROR(
        db.OpenConnection(db.DBStrConnectLir(settings_.NomeDb), kIsolationChaos));
    db.CreaRsAdo("SELECT A FROM T", "3", 0);
    EXPECT_EQ(db.ErrRsAdo, 0);
    ASSERT_TRUE(db.RsAdo);
    EXPECT_EQ(db.RsAdo->FirstValue(), "1");
  }
  // Any other type gives the empty string, and the connection does not open.
  settings_.TipoDb = "access";
  Database db(*engine_, log_, settings_);
  EXPECT_THROW(db.OpenConnection(db.DBStrConnectLir(settings_.NomeDb), kIsolationChaos), RunError);
  ASSERT_TRUE(db.ConnAdo);
  EXPECT_FALSE(db.ConnAdo->IsOpen());
}

// "SQL" and "SQLXP" match in any letter case and give lock type -1. Anything else gives 2,
// including "SQL2000" and a trailing space. The cursor type is 3 in every case.
TEST_F(DatabaseTest, RecordsetOptionsByDatabaseType) {
  OpenDb("CREATE TABLE T (A INTEGER);");
  const struct {
    const char* tipo_db;
    int lock_type;
  } cases[] = {
      {"SQL", -1},       {"SQLXP", -1},  {"sqlxp", -1}, {"Sql", -1}, {"ACCESS", 2},
      {"ACCESS2000", 2}, {"SQL2000", 2}, {"SQL ", 2},   {"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo_db);
    settings_.TipoDb = c.tipo_db;
    db_.CreaRsAdo("SELECT COUNT(*) FROM T", "3", 0);
    EXPECT_EQ(db_.ErrRsAdo, 0);
    ASSERT_TRUE(db_.RsAdo);
    EXPECT_TRUE(db_.RsAdo->IsOpen());
    EXPECT_EQ(db_.RsAdo->CursorType(), 3);
    EXPECT_EQ(db_.RsAdo->LockType(), c.lock_type);
    EXPECT_EQ(db_.RsAdo->FirstValue(), "0");
  }
}

// Tipo is read as a number the way the application converts text to an
// Integer: only the value 3 opens a recordset; text that is no number, or a
// number too big for an Integer, is a caught failure.
TEST_F(DatabaseTest, CreaRsAdoReadsTipoAsANumber) {
  OpenDb("CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (42);");
  // kOpens yields a recordset reading 42. kNothing leaves RsAdo empty with ErrRsAdo 0. kFails sets
  // ErrRsAdo to 100. Fractions round half to even: "2.6" becomes 3 and opens, while "2.5" becomes
  // 2 and "3.5" becomes 4, so neither opens. "32767" fits but is not 3; "32768" overflows and
  // fails.
  enum Outcome { kOpens, kNothing, kFails };
  const struct {
    const char* tipo;
    Outcome outcome;
  } cases[] = {
      {"3", kOpens},     {" 3 ", kOpens},   {"+3", kOpens},      {"03", kOpens},
      {"3.0", kOpens},   {"2.6", kOpens},   {"3.5", kNothing},   {"2.5", kNothing},
      {"0.3E1", kOpens}, {"&H3", kOpens},   {"&o3", kOpens},     {"2", kNothing},
      {"-3", kNothing},  {"0", kNothing},   {"32767", kNothing}, {"x", kFails},
      {"", kFails},      {"3x", kFails},    {"3 3", kFails},     {"&H", kFails},
      {"&HG", kFails},   {"32768", kFails}, {"&H10000", kFails}, {"1e", kFails},
      {".", kFails},     {"nan", kFails},   {"inf", kFails},     {"0x3", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Tipo \"") + c.tipo + "\"");
    // Resetting RsAdo and seeding ErrRsAdo with -7 proves that each call sets both itself.
    db_.RsAdo.reset();
    db_.ErrRsAdo = -7;
    db_.CreaRsAdo("SELECT A FROM T", c.tipo, 0);
    EXPECT_EQ(db_.ErrRsAdo, c.outcome == kFails ? 100 : 0);
    if (c.outcome == kOpens) {
      ASSERT_TRUE(db_.RsAdo);
      EXPECT_EQ(db_.RsAdo->FirstValue(), "42");
    } else {
      EXPECT_FALSE(db_.RsAdo);
    }
  }
}

TEST_F(DatabaseTest, CreaRsAdoThatOpensNothingKeepsThePreviousRecordset) {
  OpenDb("CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (42);");
  db_.CreaRsAdo("SELECT A FROM T", "3", 0);
  Recordset* first = db_.RsAdo.get();
  ASSERT_NE(first, nullptr);

  // Tipo 2 opens nothing, so the missing table is never queried and raises no error.
  db_.CreaRsAdo("SELECT A FROM MANCANTE", "2", 0);
  EXPECT_EQ(db_.ErrRsAdo, 0);
  db_.CreaRsAdo("SELECT A FROM T", "x", 0);
  EXPECT_EQ(db_.ErrRsAdo, 100);
  EXPECT_EQ(db_.RsAdo.get(), first);
  EXPECT_TRUE(first->IsOpen());
  EXPECT_EQ(first->FirstValue(), "42");

  // A later failure resets to 0 as soon as a call succeeds.
  db_.CreaRsAdo("SELECT A FROM T", "3", 0);
  EXPECT_EQ(db_.ErrRsAdo, 0);
  EXPECT_NE(db_.RsAdo.get(), nullptr);
}

// A query that fails replaces the previous recordset with a new, unopened one that throws on
// Close. Nothing is written to the log.
TEST_F(DatabaseTest, RejectedQueryLeavesANewRecordsetThatIsNotOpen) {
  OpenDb("CREATE TABLE T (A INTEGER);");
  db_.CreaRsAdo("SELECT A FROM T", "3", 0);
  Recordset* previous = db_.RsAdo.get();
  for (const char* sql : {"SELECT COUNT(*) FROM  MANCANTE ", "SELEZIONA A DA T", ""}) {
    SCOPED_TRACE(sql);
    db_.CreaRsAdo(sql, "3", 0);
    EXPECT_EQ(db_.ErrRsAdo, 100);
    ASSERT_TRUE(db_.RsAdo);
    EXPECT_NE(db_.RsAdo.get(), previous);
    EXPECT_FALSE(db_.RsAdo->IsOpen());
    EXPECT_THROW(db_.RsAdo->Close(), RunError);
    previous = db_.RsAdo.get();
  }
  EXPECT_TRUE(log_.lines.empty());
}

// Without a connection, the call still replaces RsAdo with an unopened recordset and reports 100.
TEST_F(DatabaseTest, CreaRsAdoWithoutAnOpenConnectionIsACaughtFailure) {
  db_.CreaRsAdo("SELECT 1", "3", 0);
  EXPECT_EQ(db_.ErrRsAdo, 100);
  ASSERT_TRUE(db_.RsAdo);
  EXPECT_FALSE(db_.RsAdo->IsOpen());

  // A connection that failed to open is still there, closed.
  EXPECT_THROW(db_.OpenConnection(Jet("MANCA.MDB"), kIsolationChaos), RunError);
  db_.CreaRsAdo("SELECT 1", "3", 0);
  EXPECT_EQ(db_.ErrRsAdo, 100);
  // A failed open leaves no database file behind.
  EXPECT_FALSE(NativeExists(Native("MANCA.MDB")));
}

TEST_F(DatabaseTest, ConnectionKeepsWhatItWasOpenedWith) {
  OpenDb();
  ASSERT_TRUE(db_.ConnAdo);
  EXPECT_TRUE(db_.ConnAdo->IsOpen());
  EXPECT_EQ(db_.ConnAdo->ConnectionString(), Jet("DATI.MDB"));
  EXPECT_EQ(db_.ConnAdo->IsolationLevel(), 16);
  // An open connection is not opened a second time.
  EXPECT_THROW(db_.ConnAdo->Open(Jet("DATI.MDB"), kIsolationChaos), RunError);
  EXPECT_TRUE(db_.ConnAdo->IsOpen());
}

// Every code from -40 to 40 is checked against the map. The extra codes cover the gaps 11 and 23,
// both int16_t extremes, and 257, whose low byte is 1 and must still give no name.
TEST_F(DatabaseTest, TrascodTipoNamesEveryFieldTypeCode) {
  const std::map<int16_t, std::string> names = {
      {1, "Booleano"},
      {2, "Numerico Byte"},
      {3, "Numerico integer"},
      {4, "Numerico lungo"},
      {5, "Currency"},
      {6, "Numerico singolo"},
      {7, "Numerico doppio"},
      {8, "Data"},
      {9, "Binario"},
      {10, "Testo"},
      {12, "Memo"},
      {19, "Numerico"},
      {21, "Numerico floating point"},
      {22, "Tempo"},
  };
  for (int code = -40; code <= 40; ++code) {
    int16_t tipo = static_cast<int16_t>(code);
    auto it = names.find(tipo);
    EXPECT_EQ(Database::TrascodTipo(tipo), it == names.end() ? "" : it->second) << code;
  }
  for (int16_t code : {int16_t{11}, int16_t{23}, int16_t{-32768}, int16_t{32767}, int16_t{257}})
    EXPECT_EQ(Database::TrascodTipo(code), "") << code;
}

}  // namespace
}  // namespace qd::testing
