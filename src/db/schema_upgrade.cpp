// The schema upgrade of the application database: the table ARTICOLI_IMM
// when it is missing, and the index prod on ARTICOLI_TEMP rebuilt on every
// run. The statements are in the Jet dialect and are sent as they stand.
#include <exception>
#include <string>

#include "db/database.h"
#include "platform/run_error.h"

namespace qd {
namespace {

const char kLogVerifica[] = "Verifica DB Lirox ";
const char kLogCreateProd[] = "Create prod";
const char kLogOkCreateProd[] = "OK Create prod";
const char kLogDropProd[] = "Drop prod";

const char kProbe[] = "SELECT COUNT(*) FROM  ARTICOLI_IMM ";
const std::string kCreateTable = std::string("CREATE TABLE ARTICOLI_IMM (") +
                                 "SIGLA CHAR(3) NOT NULL, " +
                                 "PRODOTTO CHAR(16) NOT NULL, " +
                                 "TIPO CHAR(10) NOT NULL, " +
                                 "LINGUA CHAR(10) NOT NULL, " +
                                 "URL CHAR(255)  NULL , " +
                                 "CONSTRAINT MyTableConstraint PRIMARY KEY   (SIGLA,PRODOTTO,TIPO,LINGUA)  ) ";
const char kCreateIndex[] = "CREATE INDEX prod ON ARTICOLI_TEMP (PRODOTTO, SIGLA) ";
const char kDropIndex[] = "DROP INDEX prod ON ARTICOLI_TEMP ";

}  // namespace

void Database::VerificaDb_Lirox() {
  log_.ScriviLog(kLogVerifica);

  // Any failure of the probe counts as "the table is missing"; a database
  // that cannot be read then fails the creation, which is not caught.
  CreaRsAdo(kProbe, "3", 0);
  if (ErrRsAdo == 0) {
    RsAdo->Close();
  } else {
    OpenConnAdo().Execute(kCreateTable, kCmdUnspecified);
  }

  // The first creation fails on every run after the first, when prod
  // exists: the index is then dropped and created again, uncaught. When the
  // drop fails too, the index was not the trouble: the failure that goes up
  // carries the first creation's cause (a missing table or column, a view).
  std::string create_failure;
  try {
    log_.ScriviLog(kLogCreateProd);
    OpenConnAdo().Execute(kCreateIndex, kCmdUnspecified);
    log_.ScriviLog(kLogOkCreateProd);
    return;
  } catch (const RunError& error) {
    create_failure = error.Description();
  } catch (const std::exception& error) {
    create_failure = error.what();
  }
  log_.ScriviLog(kLogDropProd);
  try {
    OpenConnAdo().Execute(kDropIndex, kCmdUnspecified);
  } catch (const RunError& error) {
    throw RunError(error.Number(), create_failure + " (poi " + error.Description() + ")",
                   error.Source());
  }
  log_.ScriviLog(kLogCreateProd);
  OpenConnAdo().Execute(kCreateIndex, kCmdUnspecified);
  log_.ScriviLog(kLogOkCreateProd);
}

}  // namespace qd
