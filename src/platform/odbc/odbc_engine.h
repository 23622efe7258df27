// The ODBC backend of the SQL engine: the system's driver manager (unixODBC
// on POSIX, odbc32 on Windows), always through the wide-character calls.
#pragma once

#include <memory>

#include "platform/files.h"
#include "platform/odbc.h"

namespace qd {

struct OdbcOptions {
  // How long a statement waits for a database that another process holds
  // locked before it fails (for drivers that let us choose).
  int busy_timeout_ms = 5000;
};

std::unique_ptr<SqlEngine> CreateOdbcEngine(Files& files, const OdbcOptions& options);

}  // namespace qd
