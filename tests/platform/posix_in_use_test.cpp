#include "platform/posix/posix_in_use.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support_lib/drive_sandbox.h"
#include "support_lib/holder.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::FileHolder;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Kind = InUseFinding::Kind;

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The file server's status program as a script in a folder put first on
// PATH for the test's length.
class StatusProgramOnPath {
 public:
  StatusProgramOnPath(const std::string& folder, const std::string& body) {
    WriteScript(folder + "/smbstatus", body);
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    setenv("PATH", (folder + ":" + saved_).c_str(), 1);
  }
  ~StatusProgramOnPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Whether process `pid` still runs (a zombie nobody reaped has ended).
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() &&
         text[name_end + 2] != 'Z' && text[name_end + 2] != 'X';
}

// Whether every process whose number `pid_file` lists has ended, within
// a few seconds of being killed (a killed process ends when next scheduled).
bool AllEnded(const std::string& pid_file) {
  std::ifstream pids(pid_file);
  std::vector<pid_t> listed;
  for (pid_t pid; pids >> pid;) listed.push_back(pid);
  if (listed.empty()) return false;
  for (int turn = 0; turn < 500; ++turn) {
    bool any = false;
    for (pid_t pid : listed) any = any || Runs(pid);
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Processes of this machine: only one that runs the file or maps it holds
// it; one that merely reads it is left with its own inode when the file is
// replaced, as is everything else.
TEST(PosixInUse, ProcessesThatRunOrMapTheFileHoldIt) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  WriteFile(dir.Sub("app/VUVidedi.exe"), ReadFile("/bin/sh"));
  ASSERT_EQ(chmod(dir.Sub("app/VUVidedi.exe").c_str(), 0755), 0);
  ASSERT_EQ(link(dir.Sub("app/VUVidedi.exe").c_str(), dir.Sub("app/other name").c_str()), 0);
  WriteFile(dir.Sub("app/VUVidedi.exe.bak"), ReadFile("/bin/sh"));
  ASSERT_EQ(chmod(dir.Sub("app/VUVidedi.exe.bak").c_str(), 0755), 0);
  PosixInUseCheck check(sandbox.table_, "/proc", "no-such-status-tool");

  struct Case {
    const char* what;
    FileHolder::How how;
    const char* held;  // relative to the sandbox
    bool in_use;
    const char* name;  // the holder's name, where it is this test's own
  };
  const Case cases[] = {
      {"runs it", FileHolder::How::kRuns, "app/VUVidedi.exe", true, "VUVidedi.exe"},
      {"runs it under another name", FileHolder::How::kRuns, "app/other name", true, "other name"},
      {"maps it", FileHolder::How::kMaps, "app/VUVidedi.exe", true, nullptr},
      {"reads it", FileHolder::How::kOpens, "app/VUVidedi.exe", false, nullptr},
      {"runs another file", FileHolder::How::kRuns, "app/VUVidedi.exe.bak", false, nullptr},
      {"maps another file", FileHolder::How::kMaps, "app/VUVidedi.exe.bak", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileHolder holder(c.how, dir.Sub(c.held));
    for (const char* path : {"C:\\app\\VUVidedi.exe", "c:\\APP\\vuvidedi.EXE"}) {
      const InUseFinding finding = check.Probe(path);
      EXPECT_EQ(finding.InUse(), c.in_use) << path;
      if (!c.in_use) {
        EXPECT_EQ(finding.kind, Kind::kFree);
        EXPECT_TRUE(finding.holders.empty());
        continue;
      }
      EXPECT_EQ(finding.kind, Kind::kHeld);
      ASSERT_EQ(finding.holders.size(), 1u);
      EXPECT_EQ(finding.holders[0].kind, InUseHolder::Kind::kProcess);
      EXPECT_EQ(finding.holders[0].process_id, holder.Pid());
      if (c.name != nullptr) {
        EXPECT_EQ(finding.holders[0].name, c.name);
      }
      EXPECT_FALSE(finding.holders[0].name.empty());
    }
  }
  // Free once the holders are gone, and a missing file is free.
  EXPECT_EQ(check.Probe("C:\\app\\VUVidedi.exe").kind, Kind::kFree);
  EXPECT_EQ(check.Probe("C:\\app\\missing.exe").kind, Kind::kFree);
}

// Lines of the file server's locked files (smbstatus -L): only a line whose
// share path and name give the file exactly names it.
TEST(PosixInUse, FileServerLockLinesNameTheFileExactly) {
  const std::string listing =
      "\nLocked files:\n"
      "Pid          User(ID)   DenyMode   Access      R/W        Oplock           SharePath           Name   Time\n"
      "--------------------------------------------------------------------------------------------------\n"
      "4242         1000       DENY_WRITE 0x120089    RDONLY     LEASE(RWH)       /srv/share   programmi/VUVidedi.exe   Sat Dec 12 10:00:00 2026\n"
      "4243         1000       DENY_NONE  0x120089    RDONLY     NONE             /srv/other   nota bene.txt   Sat Dec 12 10:00:00 2026\n"
      "4244         1001       DENY_NONE  0x120089    RDONLY     NONE             /srv/near   VUVidedi.exe.bak   Sat Dec 12 10:00:00 2026\n"
      "4245         1001       DENY_NONE  0x120089    RDONLY     NONE             /srv/near   VUVidedi.ex   Sat Dec 12 10:00:00 2026\n"
      "4246         1001       DENY_NONE  0x120089    RDONLY     NONE             /srv/near   VUVidedi.exe copia   Sat Dec 12 10:00:00 2026\n"
      "4247         1002       DENY_NONE  0x120089    RDONLY     NONE             /srv/con spazi/   dati/VUVidedi.exe   Sat Dec  5 10:00:00 2026\r\n"
      "1:4248       1003       DENY_WRITE 0x120089    RDONLY     NONE             /srv/cluster   VUVidedi.exe\n"
      "4249         1004       DENY_WRITE 0x120089    RDONLY     NONE             /srv/share   programmi/VUVidedi.exe   Sat Dec 12 10:01:00 2026\n"
      "4242         1000       DENY_WRITE 0x120089    RDONLY     LEASE(RWH)       /srv/share   programmi/VUVidedi.exe   Sat Dec 12 10:02:00 2026\n";
  using Holders = std::vector<InUseHolder>;
  auto Client = [](int64_t pid, const char* user) {
    return InUseHolder{InUseHolder::Kind::kClient, pid, "", user};
  };
  struct Case {
    const char* native;
    Holders clients;
  };
  const Case cases[] = {
      // Two clients, the first with two openings, listed once.
      {"/srv/share/programmi/VUVidedi.exe", {Client(4242, "1000"), Client(4249, "1004")}},
      {"/srv/other/nota bene.txt", {Client(4243, "1000")}},
      // Near names in the listing are other files.
      {"/srv/near/VUVidedi.exe", {}},
      {"/srv/near/VUVidedi.exe.ba", {}},
      {"/srv/con spazi/dati/VUVidedi.exe", {Client(4247, "1002")}},
      {"/srv/cluster/VUVidedi.exe", {Client(4248, "1003")}},
      {"/srv/share/programmi/RoDudaZu.exe", {}},
      {"/srv/share/VUVidedi.exe", {}},
      {"/srv/sharex/programmi/VUVidedi.exe", {}},
      {"/srv/share/programmi/VUVidedi.exe.bak", {}},
      {"/srv/share/programmi", {}},
      // Not a file's path as the system gives it.
      {"/srv/share/programmi/VUVidedi.exe/", {}},
      {"//srv/share/programmi/VUVidedi.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(FileServerLocks(listing, c.native), c.clients);
  }
}

TEST(PosixInUse, FileServerSessionsNameTheClients) {
  const std::string sessions =
      "\nSamba version 4.17.12-Debian\n"
      "PID     Username     Group        Machine                                   Protocol Version  Encryption           Signing\n"
      "----------------------------------------------------------------------------------------------------------------------------------------\n"
      "4242    anna         utenti       192.168.1.20 (ipv4:192.168.1.20:52190)    SMB3_11           -                    partial(AES-128-GMAC)\n"
      "4249    bruno        utenti       POSTAZIONE2 (ipv4:192.168.1.21:50022)     SMB3_11           -                    -\n";
  std::vector<InUseHolder> clients = {{InUseHolder::Kind::kClient, 4242, "", "1000"},
                                      {InUseHolder::Kind::kClient, 4249, "", "1004"},
                                      {InUseHolder::Kind::kClient, 4250, "", "1005"}};
  NameFileServerClients(sessions, clients);
  EXPECT_EQ(clients, (std::vector<InUseHolder>{
                         {InUseHolder::Kind::kClient, 4242, "192.168.1.20", "anna"},
                         {InUseHolder::Kind::kClient, 4249, "POSTAZIONE2", "bruno"},
                         {InUseHolder::Kind::kClient, 4250, "", "1005"}}));
}

// The status program found on PATH is asked for its locks, and for its
// sessions once a lock names the file.
TEST(PosixInUse, TheFileServersStatusProgramOnPathIsAsked) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  WriteFile(dir.Sub("share/VUVidedi.exe"), "x");
  WriteFile(dir.Sub("near/VUVidedi.exe"), "x");
  const std::string time = "   Sat Dec 12 10:00:00 2026";
  StatusProgramOnPath program(
      dir.Sub("bin"),
      "case \"$1\" in\n"
      "-L) echo '77 1000 DENY_WRITE 0x1 RDONLY NONE   " + dir.Sub("share") + "   VUVidedi.exe" + time + "'\n"
      "    echo '78 1000 DENY_NONE 0x1 RDONLY NONE   " + dir.Sub("near") + "   VUVidedi.exe.bak" + time + "'\n"
      "    echo '79 1000 DENY_NONE 0x1 RDONLY NONE   " + dir.Sub("near") + "   _VUVidedi.exe" + time + "'\n"
      "    echo '80 1000 DENY_NONE 0x1 RDONLY NONE   " + dir.Sub("") + "   near/VUVidedi.exe.old" + time + "' ;;\n"
      "-p) [ \"$LC_ALL\" = C ] && echo '77   anna   utenti   POSTAZIONE2 (ipv4:192.168.1.21:50022)   SMB3_11' ;;\n"
      "esac\n");
  PosixInUseCheck check(sandbox.table_);

  const InUseFinding held = check.Probe("C:\\share\\VUVidedi.exe");
  EXPECT_EQ(held.kind, Kind::kHeld);
  EXPECT_EQ(held.asked, dir.Sub("bin/smbstatus"));
  EXPECT_EQ(held.holders, (std::vector<InUseHolder>{
                              {InUseHolder::Kind::kClient, 77, "POSTAZIONE2", "anna"}}));
  EXPECT_EQ(DescribeFinding(held), "aperto dal file server per POSTAZIONE2, utente anna (processo 77)");

  const InUseFinding near = check.Probe("C:\\near\\VUVidedi.exe");
  EXPECT_EQ(near.kind, Kind::kFree);
  EXPECT_TRUE(near.holders.empty());
}

// A status program that does not answer in time is ended with everything it
// started, and the file counts as in use; so does one stopped by the
// caller.
TEST(PosixInUse, AStatusProgramThatDoesNotAnswerIsEndedAndCountsAsInUse) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  WriteFile(dir.Sub("app/VUVidedi.exe"), "x");
  const std::string pids = dir.Sub("pids");
  struct Case {
    const char* what;
    const char* body;
    bool stop;
  };
  // Each would answer "nothing locked" after a minute.
  const Case cases[] = {
      {"says nothing", "echo $$ >> \"$PIDS\"; exec sleep 60\n", false},
      {"closes its output and goes on", "echo $$ >> \"$PIDS\"; exec >&-; exec sleep 60\n", false},
      {"leaves a child holding its output",
       "sleep 60 & echo $! >> \"$PIDS\"; echo $$ >> \"$PIDS\"; echo 'Locked files:'; exit 0\n", false},
      {"ignores SIGTERM", "trap '' TERM; echo $$ >> \"$PIDS\"; while :; do sleep 1; done\n", false},
      {"runs when the caller stops", "echo $$ >> \"$PIDS\"; exec sleep 60\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(pids.c_str());
    StatusProgramOnPath program(dir.Sub("bin"), "PIDS='" + pids + "'\n" + c.body);
    PosixInUseCheck check(sandbox.table_, "/proc", "smbstatus",
                          c.stop ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300));
    // The stop comes once the program has started.
    auto stopped = [&] {
      std::ifstream listed(pids);
      return c.stop && listed.peek() != std::ifstream::traits_type::eof();
    };
    const InUseFinding finding = check.Probe("C:\\app\\VUVidedi.exe", stopped);
    EXPECT_EQ(finding.kind, c.stop ? Kind::kStopped : Kind::kNoAnswer);
    EXPECT_TRUE(finding.InUse());
    EXPECT_TRUE(finding.holders.empty());
    if (!c.stop) {
      EXPECT_EQ(DescribeFinding(finding), dir.Sub("bin/smbstatus") + " non ha risposto in tempo");
    }
    EXPECT_TRUE(AllEnded(pids));
  }
}

// The tool killed while it waits for the status program: the program does
// not outlive it.
TEST(PosixInUse, AStatusProgramDoesNotOutliveTheTool) {
  testing::DriveSandbox sandbox;
  const TempDir& dir = sandbox.dir_;
  WriteFile(dir.Sub("app/VUVidedi.exe"), "x");
  const std::string pids = dir.Sub("pids");
  StatusProgramOnPath program(dir.Sub("bin"),
                              "echo $$ >> '" + pids + "'; trap '' TERM HUP; exec sleep 60\n");
  const pid_t tool = fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    PosixInUseCheck check(sandbox.table_, "/proc", "smbstatus", std::chrono::milliseconds(60000));
    check.Probe("C:\\app\\VUVidedi.exe");
    _exit(0);
  }
  // Once the program runs, the tool is killed.
  for (int turn = 0; turn < 3000 && !testing::NativeExists(pids); ++turn)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  EXPECT_TRUE(AllEnded(pids));
}

// A stop asked before the probe decides ends it before any program runs.
TEST(PosixInUse, AStopBeforeTheProbeDecidesNothing) {
  testing::DriveSandbox sandbox;
  WriteFile(sandbox.dir_.Sub("app/VUVidedi.exe"), "x");
  const std::string ran = sandbox.dir_.Sub("ran");
  StatusProgramOnPath program(sandbox.dir_.Sub("app"), "touch '" + ran + "'\n");
  PosixInUseCheck check(sandbox.table_);
  EXPECT_EQ(check.Probe("C:\\app\\VUVidedi.exe", [] { return true; }).kind, Kind::kStopped);
  EXPECT_FALSE(testing::NativeExists(ran));
}

// QDLULIR_STATUS_DEADLINE_MS may shorten the status program's deadline,
// never lengthen it; what is not a plain number leaves it.
TEST(PosixInUse, TheStatusDeadlineFromTheEnvironment) {
  struct Case {
    const char* text;
    long long ms;
  };
  const long long standard = kStatusProgramDeadline.count();
  const Case cases[] = {{nullptr, standard}, {"", standard},      {"1500", 1500},
                        {"1", 1},            {"0", standard},     {"-5", standard},
                        {"4999", 4999},      {"5000", standard},  {"60000", standard},
                        {"15s", standard},   {" 15", standard},   {"99999999999999999999", standard}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    EXPECT_EQ(StatusDeadlineFrom(c.text).count(), c.ms);
  }
}

TEST(InUseFinding, Description) {
  using H = InUseHolder;
  struct Case {
    InUseFinding finding;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::kFree, {}, ""}, "libero"},
      {{Kind::kHeld, {}, ""}, "in uso da un programma"},
      {{Kind::kHeld, {{H::Kind::kProcess, 4242, "VUVidedi.exe", ""}}, ""},
       "in uso da VUVidedi.exe (processo 4242)"},
      {{Kind::kHeld,
        {{H::Kind::kProcess, 7, "", ""}, {H::Kind::kClient, 77, "", "1000"}, {H::Kind::kClient, 0, "PC2", ""}},
        "smbstatus"},
       "in uso da un processo (processo 7); aperto dal file server per un client, utente 1000 "
       "(processo 77); aperto dal file server per PC2"},
      {{Kind::kNotWritable, {}, ""}, "non scrivibile (sola lettura o permessi)"},
      {{Kind::kNoAnswer, {}, "/usr/bin/smbstatus"}, "/usr/bin/smbstatus non ha risposto in tempo"},
      {{Kind::kStopped, {}, ""}, "controllo interrotto"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeFinding(c.finding), c.text);
}

}  // namespace
}  // namespace qd
