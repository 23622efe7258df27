// The database layer of the update run: the shared connection ConnAdo, the
// shared recordset RsAdo with its status ErrRsAdo, the connection string of
// the application database, and its schema upgrade.
//
// The installation opens ConnAdo (OpenConnection with DBStrConnectLir(NomeDb)
// and kIsolationChaos) and then calls VerificaDb_Lirox.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/connection.h"
#include "platform/odbc.h"
#include "support/run_log.h"
#include "support/settings.h"

namespace qd {

// ErrRsAdo after a CreaRsAdo call that caught a failure.
constexpr int32_t kErrRsAdoFailed = 100;

class Database {
 public:
  Database(SqlEngine& engine, Log& log, const Settings& settings)
      : engine_(engine), log_(log), settings_(settings) {}

  // Shared objects: none until first set. ConnAdo stays open until the
  // Database goes; RsAdo is replaced by each CreaRsAdo call that asks for one.
  std::unique_ptr<Connection> ConnAdo;
  std::unique_ptr<Recordset> RsAdo;
  int32_t ErrRsAdo = 0;

  // Sets ConnAdo to a new connection and opens it. Throws RunError (ConnAdo
  // then holds the closed connection).
  void OpenConnection(const std::string& connection_string, int isolation_level);

  // Throws RunError unless the database file `ConnDbName` in PathDb opens
  // as the upgrade opens it (a connection of its own, closed again). Logs
  // nothing.
  void CheckCanOpen(const std::string& ConnDbName, int isolation_level);

  // The connection string for the database file `ConnDbName` in PathDb, by
  // TipoDb ("ACCESS", "ACCESS2000"; empty for any other value). Logs the
  // type and the string.
  std::string DBStrConnectLir(const std::string& ConnDbName);
  // True when DBStrConnectLir builds a connection string for `tipo_db`.
  static bool KnowsType(const std::string& tipo_db);

  // Opens `SQL` as a new RsAdo when `Tipo` reads as the number 3; nothing for
  // another number. Never throws: any failure sets ErrRsAdo to 100, else it
  // is 0. `Noerr` is accepted and ignored.
  void CreaRsAdo(const std::string& SQL, std::string Tipo, int Noerr);

  // The Italian name of a field type code, or empty text. Part of the database
  // layer the application shares; nothing in an update run calls it.
  static std::string TrascodTipo(const int16_t& Tipo);

  // Creates ARTICOLI_IMM when the probe fails and (re)builds the index prod
  // on ARTICOLI_TEMP. Throws RunError for what it does not catch: a failed
  // table creation or a failure once the first index creation has failed.
  void VerificaDb_Lirox();

 private:
  Connection& OpenConnAdo();

  SqlEngine& engine_;
  Log& log_;
  const Settings& settings_;
};

}  // namespace qd
