// In-use check on POSIX.
//
// Deleting or renaming over a running executable succeeds here (the program
// keeps its inode), so the check looks for every way a running instance
// would be left behind by its replacement on the workstations that use the
// folder:
//   - a process on this machine runs the file (/proc/PID/exe) or maps it
//     (/proc/PID/maps: a Windows program under Wine maps its executable),
//     matched by device and inode, so any name or hard link of the file
//     counts; a process that only has it open, reading or writing, is not
//     running it and keeps its own inode across the replacement, so it does
//     not count;
//   - a file server on this machine holds it open for a client: where the
//     file server's status program (smbstatus) is installed, its list of
//     locked files names the file exactly (share path and name), and its
//     list of sessions names the client machine and user.
// The status program runs in a process group of its own, with a deadline:
// past it, or when the caller's stop comes, the group is killed and the
// file counts as in use (kNoAnswer), as no answer says nothing.
// Processes whose /proc entries we may not read are passed over (as root,
// which the update runs as, every entry is readable).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/in_use.h"
#include "platform/posix/drive_table.h"

namespace qd {

// How long the file server's status program may take to answer one probe.
inline constexpr std::chrono::milliseconds kStatusProgramDeadline{5000};
// Shortens that deadline, for tests: milliseconds.
inline constexpr char kStatusDeadlineVariable[] = "QDLULIR_STATUS_DEADLINE_MS";
// kStatusProgramDeadline, or the milliseconds `text` (the variable's value,
// or null) gives when they are a number from 1 below it: a test may shorten
// the deadline, never lengthen it.
std::chrono::milliseconds StatusDeadlineFrom(const char* text);

class PosixInUseCheck final : public InUseCheck {
 public:
  explicit PosixInUseCheck(const DriveTable& drives, std::string proc_root = "/proc",
                           std::string status_tool = "smbstatus",
                           std::chrono::milliseconds status_deadline = kStatusProgramDeadline)
      : drives_(drives),
        proc_root_(std::move(proc_root)),
        status_tool_(std::move(status_tool)),
        status_deadline_(status_deadline) {}
  InUseFinding Probe(const std::string& path, const std::function<bool()>& stopped = {}) override;

 private:
  // Adds the processes that run or map the file to `finding`; false when
  // `stopped` came first.
  bool FindProcesses(unsigned long long device, unsigned long long inode, const std::string& real,
                     const std::function<bool()>& stopped, InUseFinding& finding);
  void AskFileServer(const std::string& real, const std::function<bool()>& stopped,
                     InUseFinding& finding);

  const DriveTable& drives_;
  std::string proc_root_;
  std::string status_tool_;
  std::chrono::milliseconds status_deadline_;
};

// What an outside program said within its deadline.
struct ProgramAnswer {
  enum class Kind {
    kAnswered,   // it ended in time; `output` is its standard output
    kCannotRun,  // it could not be started
    kNoAnswer,   // the deadline passed first (or it said far too much)
    kStopped,    // the caller's stop came first
  };
  Kind kind = Kind::kCannotRun;
  std::string output;
};

// Runs `program` (a path) with `arguments`, in the C locale, standard input
// from /dev/null, no descriptor of ours but standard error, in a process
// group of its own that is killed when it ends, when `deadline` has passed,
// or when `stopped` (asked every 100 ms at most) says so: nothing it
// started outlives the call. The program itself is killed as well when the
// calling thread ends first (the tool killed meanwhile).
ProgramAnswer AskProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& stopped);

// The clients whose lines in the file server's list of locked files
// (smbstatus -L) name `native` exactly: its share path followed by the name
// relative to it, then the time of the opening or the end of the line. Each
// carries the server's process for it and the user number listed, once.
// `native` is an absolute path without "//" or a final "/" (none otherwise).
std::vector<InUseHolder> FileServerLocks(const std::string& listing, const std::string& native);

// Fills in the machine and the user name of `clients` from the file
// server's list of sessions (smbstatus -p), matched by process.
void NameFileServerClients(const std::string& sessions, std::vector<InUseHolder>& clients);

}  // namespace qd
