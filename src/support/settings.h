// The process-wide settings, written only by start-up and read-only afterwards.
#pragma once

#include <string>

namespace qd {

struct Settings {
  std::string FileIni;  // the configuration file in use
  std::string FileLog;  // "QdLuLir_yyyymmdd.LOG", no folder
  std::string PathLog;  // log folder, a plain prefix of FileLog
  std::string PathDb;   // database folder, as configured
  std::string NomeDb;   // database file name, ".MDB" unless empty
  std::string TipoDb;   // database type word
};

}  // namespace qd
