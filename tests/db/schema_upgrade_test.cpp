// The schema upgrade on real SQLite database files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"

namespace qd::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char kArticoliTemp[] =
    "CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16), DESCRIZIONE TEXT);"
    "INSERT INTO ARTICOLI_TEMP VALUES ('ABC', 'P1', 'uno'), ('DEF', 'P2', 'due');";
const char kArticoliImm[] =
    "CREATE TABLE ARTICOLI_IMM (SIGLA CHAR(3), PRODOTTO CHAR(16), TIPO CHAR(10), "
    "LINGUA CHAR(10), URL CHAR(255));"
    "INSERT INTO ARTICOLI_IMM VALUES ('ABC', 'P1', 'T', 'IT', 'http://x');";
// An older definition of prod, so that a rebuilt index shows.
const char kOldProd[] = "CREATE INDEX prod ON ARTICOLI_TEMP (SIGLA);";

const std::vector<std::string> kFirstRun = {"Verifica DB Lirox ", "Create prod", "OK Create prod"};
const std::vector<std::string> kLaterRun = {"Verifica DB Lirox ", "Create prod", "Drop prod",
                                            "Create prod", "OK Create prod"};

class SchemaUpgradeTest : public DbTest {
 protected:
  SchemaUpgradeTest() : db_(*engine_, log_, settings_) {
    settings_.PathDb = "C:\\dati\\";
    settings_.NomeDb = "DATI.MDB";
    settings_.TipoDb = "ACCESS2000";
  }

  // C:\dati\DATI.MDB made from `sql`, opened as the installation opens it.
  void OpenDb(const std::string& sql) {
    db_path_ = MakeDb("DATI.MDB", sql);
    QD_EXPECT_NO_RUN_ERROR(
        db_.OpenConnection(db_.DBStrConnectLir(settings_.NomeDb), kIsolationChaos));
    log_.lines.clear();
  }

  // The error VerificaDb_Lirox lets through; fails the test when there is none.
  RunError Failure() {
    try {
      db_.VerificaDb_Lirox();
    } catch (const RunError& error) {
      return error;
    }
    ADD_FAILURE() << "VerificaDb_Lirox did not fail";
    return RunError(0, "");
  }

  std::string Query(const std::string& sql) { return Sqlite(db_path_, sql); }

  // The columns of prod, in order; "" when there is no such index.
  std::string ProdColumns() {
    return Query("SELECT group_concat(name, ',') FROM pragma_index_info('prod');");
  }

  void ExpectArticoliImmAsCreated() {
    // cid|name|type|notnull|default|pk
    EXPECT_EQ(Query("PRAGMA table_info(ARTICOLI_IMM);"),
              "0|SIGLA|CHAR(3)|1||1\n"
              "1|PRODOTTO|CHAR(16)|1||2\n"
              "2|TIPO|CHAR(10)|1||3\n"
              "3|LINGUA|CHAR(10)|1||4\n"
              "4|URL|CHAR(255)|0||0\n");
    // The statement went to the database exactly as written, spaces included.
    EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name = 'ARTICOLI_IMM';"),
              "CREATE TABLE ARTICOLI_IMM (SIGLA CHAR(3) NOT NULL, PRODOTTO CHAR(16) NOT NULL, "
              "TIPO CHAR(10) NOT NULL, LINGUA CHAR(10) NOT NULL, URL CHAR(255)  NULL , "
              "CONSTRAINT MyTableConstraint PRIMARY KEY   (SIGLA,PRODOTTO,TIPO,LINGUA)  )\n");
    // The primary key is the table's one unique index, over the four columns.
    EXPECT_EQ(Query("SELECT \"unique\", origin FROM pragma_index_list('ARTICOLI_IMM');"), "1|pk\n");
    EXPECT_EQ(Query("SELECT group_concat(ii.name, ',') FROM pragma_index_list('ARTICOLI_IMM') il, "
                    "pragma_index_info(il.name) ii;"),
              "SIGLA,PRODOTTO,TIPO,LINGUA\n");
  }

  void ExpectProdAsCreated() {
    EXPECT_EQ(ProdColumns(), "PRODOTTO,SIGLA\n");
    EXPECT_EQ(Query("SELECT tbl_name, sql FROM sqlite_master WHERE name = 'prod';"),
              "ARTICOLI_TEMP|CREATE INDEX prod ON ARTICOLI_TEMP (PRODOTTO, SIGLA) \n");
    EXPECT_EQ(
        Query("SELECT \"unique\" FROM pragma_index_list('ARTICOLI_TEMP') WHERE name = 'prod';"),
        "0\n");
  }

  std::string db_path_;
  MemoryLog log_;
  Settings settings_;
  Database db_;
};

TEST_F(SchemaUpgradeTest, NeitherTableNorIndex) {
  OpenDb(kArticoliTemp);
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  EXPECT_EQ(log_.lines, kFirstRun);
  ExpectArticoliImmAsCreated();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ARTICOLI_IMM;"), "0\n");
  ExpectProdAsCreated();
  EXPECT_EQ(db_.ErrRsAdo, 100);  // the probe found no table
  EXPECT_TRUE(db_.ConnAdo->IsOpen());
}

TEST_F(SchemaUpgradeTest, BothPresentRebuildsTheIndexAndKeepsTheTable) {
  OpenDb(std::string(kArticoliTemp) + kArticoliImm + kOldProd);
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  EXPECT_EQ(log_.lines, kLaterRun);
  EXPECT_EQ(db_.ErrRsAdo, 0);
  ASSERT_TRUE(db_.RsAdo);
  EXPECT_FALSE(db_.RsAdo->IsOpen());  // the probe's recordset is closed again
  EXPECT_EQ(Query("SELECT * FROM ARTICOLI_IMM;"), "ABC|P1|T|IT|http://x\n");
  ExpectProdAsCreated();
}

TEST_F(SchemaUpgradeTest, TablePresentIndexAbsent) {
  OpenDb(std::string(kArticoliTemp) + kArticoliImm);
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  EXPECT_EQ(log_.lines, kFirstRun);
  EXPECT_EQ(Query("SELECT * FROM ARTICOLI_IMM;"), "ABC|P1|T|IT|http://x\n");
  ExpectProdAsCreated();
}

TEST_F(SchemaUpgradeTest, TableAbsentIndexPresent) {
  OpenDb(std::string(kArticoliTemp) + kOldProd);
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  EXPECT_EQ(log_.lines, kLaterRun);
  ExpectArticoliImmAsCreated();
  ExpectProdAsCreated();
}

TEST_F(SchemaUpgradeTest, TwoRunsInARow) {
  OpenDb(kArticoliTemp);
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  Query("INSERT INTO ARTICOLI_IMM VALUES ('XYZ', 'P9', 'T', 'EN', NULL);");
  QD_EXPECT_NO_RUN_ERROR(db_.VerificaDb_Lirox());
  std::vector<std::string> both = kFirstRun;
  both.insert(both.end(), kLaterRun.begin(), kLaterRun.end());
  EXPECT_EQ(log_.lines, both);
  EXPECT_EQ(Query("SELECT * FROM ARTICOLI_IMM;"), "XYZ|P9|T|EN|\n");
  ExpectArticoliImmAsCreated();
  ExpectProdAsCreated();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sqlite_master;"), "4\n");  // 2 tables, pk, prod
}

TEST_F(SchemaUpgradeTest, MissingArticoliTempReachesTheCaller) {
  OpenDb("CREATE TABLE ALTRA (X INTEGER);");
  RunError error = Failure();
  EXPECT_EQ(error.Number(), kErrDatabase);
  EXPECT_THAT(error.Description(), HasSubstr("ARTICOLI_TEMP"));
  // The table creation stays; the drop was the failure that came back.
  EXPECT_THAT(log_.lines, ElementsAre("Verifica DB Lirox ", "Create prod", "Drop prod"));
  ExpectArticoliImmAsCreated();
  EXPECT_EQ(ProdColumns(), "\n");
}

TEST_F(SchemaUpgradeTest, IndexProdOnAnotherTableIsNotTouched) {
  // SQLite names indexes database-wide: a prod on another table blocks the
  // creation, and the drop on ARTICOLI_TEMP must not take it away.
  OpenDb(std::string(kArticoliTemp) +
         "CREATE TABLE ALTRA (X INTEGER); CREATE INDEX prod ON ALTRA (X);");
  EXPECT_EQ(Failure().Number(), kErrDatabase);
  EXPECT_THAT(log_.lines, ElementsAre("Verifica DB Lirox ", "Create prod", "Drop prod"));
  EXPECT_EQ(Query("SELECT tbl_name FROM sqlite_master WHERE name = 'prod';"), "ALTRA\n");
}

// Another process holds the database: the probe fails, is taken as a missing
// table, and the creation of the table fails; that error reaches the caller.
TEST_F(SchemaUpgradeTest, LockedDatabase) {
  for (bool table_present : {false, true}) {
    SCOPED_TRACE(table_present ? "table present" : "table absent");
    Database db(*engine_, log_, settings_);
    std::string name = table_present ? "PIENO.MDB" : "VUOTO.MDB";
    db_path_ = MakeDb(name, std::string(kArticoliTemp) + (table_present ? kArticoliImm : ""));
    db.OpenConnection(Jet(name), kIsolationChaos);
    log_.lines.clear();
    {
      LockHolder lock(db_path_);
      ASSERT_TRUE(lock.Locked());
      try {
        db.VerificaDb_Lirox();
        ADD_FAILURE() << "VerificaDb_Lirox did not fail";
      } catch (const RunError& error) {
        EXPECT_EQ(error.Number(), kErrDatabase);
        EXPECT_THAT(error.Description(), HasSubstr("CREATE TABLE ARTICOLI_IMM"));
        // A table the connection already knows is refused before the lock
        // matters; a new one cannot be written while the lock is held.
        EXPECT_THAT(error.Description(),
                    HasSubstr(table_present ? "already exists" : "database is locked"));
      }
      EXPECT_EQ(db.ErrRsAdo, 100);
      EXPECT_THAT(log_.lines, ElementsAre("Verifica DB Lirox "));
    }
    // Nothing was changed, and the connection works again once the lock goes.
    EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              table_present ? "ARTICOLI_IMM\nARTICOLI_TEMP\n" : "ARTICOLI_TEMP\n");
    log_.lines.clear();
    QD_EXPECT_NO_RUN_ERROR(db.VerificaDb_Lirox());
    EXPECT_EQ(log_.lines, kFirstRun);
  }
}

TEST_F(SchemaUpgradeTest, WithoutAConnectionNothingIsDone) {
  RunError error = Failure();
  EXPECT_EQ(error.Number(), kErrDatabase);
  EXPECT_THAT(log_.lines, ElementsAre("Verifica DB Lirox "));
}

}  // namespace
}  // namespace qd::testing
