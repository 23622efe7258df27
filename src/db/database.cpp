#include "db/database.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

const char kLogTipoDatabase[] = "Tipo Database: ";
const char kLogStringaConnessione[] = "Stringa connessione: ";
const char kJet351Prefix[] =
    "Provider=Microsoft.Jet.OLEDB.3.51;Persist Security Info=False;Data Source=";
const char kJet40Prefix[] =
    "Provider=Microsoft.Jet.OLEDB.4.0;Persist Security Info=False;Data Source=";

bool IsDigitIn(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (base == 8) return c >= '0' && c <= '7';
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Text read as a 16-bit integer the way the application converts text to an
// Integer: blanks around it allowed, a sign, a decimal number with fraction
// and exponent ("E" or "D"), or "&H"/"&O" hexadecimal and octal; a fraction
// is rounded half to even. Nothing for text that is not a number or a value
// outside -32768..32767. The run's one call passes "3"; the whole conversion
// stays because CreaRsAdo takes Tipo as text read as a number, in any form.
std::optional<int16_t> ReadInteger16(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(" \t");
  std::string body = text.substr(first, last - first + 1);

  if (body.size() > 2 && body[0] == '&') {
    char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(body[1])));
    int base = kind == 'H' ? 16 : kind == 'O' ? 8 : 0;
    if (base == 0) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 2; i < body.size(); ++i) {
      if (!IsDigitIn(body[i], base)) return std::nullopt;
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
      value = value * base + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
      if (value > 0xFFFF) return std::nullopt;
    }
    // "&HFFFF" is -1: the digits are the 16 bits of the Integer.
    return static_cast<int16_t>(static_cast<uint16_t>(value));
  }

  size_t at = 0;
  std::string normal;
  if (body[at] == '+' || body[at] == '-') normal.push_back(body[at++]);
  size_t digits = 0;
  while (at < body.size() && IsDigitIn(body[at], 10)) normal.push_back(body[at++]), ++digits;
  if (at < body.size() && body[at] == '.') {
    normal.push_back(body[at++]);
    while (at < body.size() && IsDigitIn(body[at], 10)) normal.push_back(body[at++]), ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (at < body.size() &&
      (body[at] == 'e' || body[at] == 'E' || body[at] == 'd' || body[at] == 'D')) {
    normal.push_back('e');
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) normal.push_back(body[at++]);
    size_t exponent_digits = 0;
    while (at < body.size() && IsDigitIn(body[at], 10))
      normal.push_back(body[at++]), ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (at != body.size()) return std::nullopt;
  double value = std::strtod(normal.c_str(), nullptr);
  double rounded = std::nearbyint(value);  // the default rounding: half to even
  if (!(rounded >= -32768.0 && rounded <= 32767.0)) return std::nullopt;
  return static_cast<int16_t>(rounded);
}

// The connection string's start for a database type, or null.
const char* ConnectionPrefix(const std::string& tipo_db) {
  if (tipo_db == "ACCESS") return kJet351Prefix;
  if (tipo_db == "ACCESS2000") return kJet40Prefix;
  return nullptr;
}

}  // namespace

bool Database::KnowsType(const std::string& tipo_db) { return ConnectionPrefix(tipo_db) != nullptr; }

void Database::OpenConnection(const std::string& connection_string, int isolation_level) {
  ConnAdo = std::make_unique<Connection>(engine_);
  ConnAdo->Open(connection_string, isolation_level);
}

void Database::CheckCanOpen(const std::string& ConnDbName, int isolation_level) {
  const char* prefix = ConnectionPrefix(settings_.TipoDb);
  Connection probe(engine_);
  probe.Open(prefix ? prefix + settings_.PathDb + ConnDbName : std::string(), isolation_level);
}

Connection& Database::OpenConnAdo() {
  if (!ConnAdo) throw RunError(kErrDatabase, "La connessione al database non è stata creata");
  return *ConnAdo;
}

std::string Database::DBStrConnectLir(const std::string& ConnDbName) {
  log_.ScriviLog(kLogTipoDatabase + settings_.TipoDb);
  std::string connection_string;
  if (const char* prefix = ConnectionPrefix(settings_.TipoDb))
    connection_string = prefix + settings_.PathDb + ConnDbName;
  log_.ScriviLog(kLogStringaConnessione + connection_string);
  return connection_string;
}

void Database::CreaRsAdo(const std::string& SQL, std::string Tipo, int /*Noerr*/) {
  ErrRsAdo = 0;
  try {
    std::optional<int16_t> kind = ReadInteger16(Tipo);
    if (!kind) throw RunError(kErrInvalidCall, "Tipo di recordset non numerico: " + Tipo);
    if (*kind != 3) return;
    RsAdo = std::make_unique<Recordset>();
    std::string tipo_db = UCase(settings_.TipoDb);
    int lock_type = tipo_db == "SQL" || tipo_db == "SQLXP" ? kLockUnspecified : kLockPessimistic;
    RsAdo->Open(SQL, ConnAdo.get(), kOpenStatic, lock_type, kCmdUnspecified);
  } catch (const std::exception&) {
    ErrRsAdo = kErrRsAdoFailed;
  }
}

std::string Database::TrascodTipo(const int16_t& Tipo) {
  switch (Tipo) {
    case 1:
      return "Booleano";
    case 2:
      return "Numerico Byte";
    case 3:
      return "Numerico integer";
    case 4:
      return "Numerico lungo";
    case 5:
      return "Currency";
    case 6:
      return "Numerico singolo";
    case 7:
      return "Numerico doppio";
    case 8:
      return "Data";
    case 9:
      return "Binario";
    case 10:
      return "Testo";
    case 12:
      return "Memo";
    case 19:
      return "Numerico";
    case 21:
      return "Numerico floating point";
    case 22:
      return "Tempo";
    default:
      return "";
  }
}

}  // namespace qd
