// Whether a file is held by a running program, so that replacing it would
// leave that program running the old one: what the system says about it,
// and who holds it where the system names them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qd {

// One holder of a file, as the system names it.
struct InUseHolder {
  enum class Kind : uint8_t {
    kProcess,  // a process of this machine runs or maps the file
    kClient,   // a file server of this machine holds the file open for a client
  };
  Kind kind = Kind::kProcess;
  // kProcess: the process. kClient: the file server's process serving the
  // client (0 when the server did not say).
  int64_t process_id = 0;
  // kProcess: the process's name, "" when it could not be read.
  // kClient: the client machine, "" when the server did not say.
  std::string name;
  // kClient: the user the client works as (a name, or the number the server
  // gave); "" when the server did not say. Unused for kProcess.
  std::string user;

  bool operator==(const InUseHolder&) const = default;
};

// What one probe of a file found. Every kind but kFree counts as in use:
// a file that was not found free must not be replaced.
struct InUseFinding {
  enum class Kind : uint8_t {
    kFree,         // nothing holds it (or it does not exist)
    kHeld,         // a program holds it: `holders` names them where the system says
    kNotWritable,  // it may not be written (read-only, or rights): it could not be replaced either
    kNoAnswer,     // the file server's status program gave no answer in time
    kStopped,      // the caller's stop came before the probe could decide
  };
  Kind kind = Kind::kFree;
  std::vector<InUseHolder> holders;
  // kNoAnswer: the status program that was asked; kHeld through a file
  // server: the one that answered.
  std::string asked;

  bool InUse() const { return kind != Kind::kFree; }
};

class InUseCheck {
 public:
  virtual ~InUseCheck() = default;
  // Asks whether a program on this machine runs or maps the file (one that
  // merely reads it is not running it, where the system lets the file be
  // replaced under a reader), or a file server on this machine holds it
  // open for a client. `path` in Windows form. A file that does not exist is
  // free. Every outside program asked has a deadline of a few seconds
  // (kNoAnswer past it, and the program is ended). `stopped`, when given, is
  // asked from the probing thread at least every 100 ms while the probe
  // waits: true ends the probe at once with kStopped.
  virtual InUseFinding Probe(const std::string& path,
                             const std::function<bool()>& stopped = {}) = 0;
  // Probe without a stop, as a yes or no.
  bool InUse(const std::string& path) { return Probe(path).InUse(); }
};

// The finding as one text for the run log, e.g. "in uso da VUVidedi.exe
// (processo 4242)", "aperto dal file server per 192.168.1.20, utente anna
// (processo 77)", "smbstatus non ha risposto in tempo"; holders apart by
// "; ".
std::string DescribeFinding(const InUseFinding& finding);

}  // namespace qd
