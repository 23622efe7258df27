// Runs the installation check over a drive table, as the program does with
// the headless window: the folders found go to standard output, one a line,
// and the time the check took (milliseconds) to standard error with -t.
//   search_driver DRIVE-TABLE [-t] [-n] [-w]
//     DRIVE-TABLE  "C=/some/folder;D=/other"
//     -n           no window: the yield has no timer to look at
//     -w           the FLTK window instead of the headless one (needs a display)
//   search_driver --yield-cost [-w]
//     the cost of one yield when nothing is pending
// Used by search_bench.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fltk/fltk_toolkit.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_drives.h"
#include "platform/posix/posix_files.h"
#include "platform/run_error.h"
#include "update/installation_check.h"

namespace {

class SilentLog final : public qd::Log {
 public:
  void ScriviLog(const std::string& message) override {
    if (message.rfind(qd::kLogCartellaNonLeggibile, 0) == 0) std::fprintf(stderr, "%s\n", message.c_str());
  }
};

// The tool lives where no installation is, so the drives are searched.
class BenchProcess final : public qd::Process {
 public:
  std::string CommandLine() override { return {}; }
  std::string Environment(const std::string&) override { return {}; }
  std::string ExecutableFolder() override { return "/nonexistent-qdlulir-bench"; }
  std::string ExecutableName() override { return "qdlulir"; }
  [[noreturn]] void EndProcess(int status) override { std::exit(status); }
};

// The window's handlers: ticks are counted, nothing is drawn.
class CountingEvents final : public qd::WindowEvents {
 public:
  void Timer1_Timer() override { ++ticks; }
  void C_eci_Click() override {}
  void Form_Unload() override {}
  int ticks = 0;
};

}  // namespace

// The window the program would have: FLTK with -w, else the headless one.
std::unique_ptr<qd::Toolkit> MakeToolkit(bool fltk) {
  if (!fltk) return std::make_unique<qd::HeadlessToolkit>(stdout, stderr);
  std::unique_ptr<qd::Toolkit> toolkit = qd::CreateFltkToolkit();
  if (!toolkit) {
    std::fprintf(stderr, "no display for the FLTK window\n");
    std::exit(4);
  }
  return toolkit;
}

int main(int argc, char** argv) {
  bool report_time = false;
  bool window = true;
  bool fltk = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0) report_time = true;
    if (std::strcmp(argv[i], "-n") == 0) window = false;
    if (std::strcmp(argv[i], "-w") == 0) fltk = true;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--yield-cost") == 0) {
    std::unique_ptr<qd::Toolkit> toolkit = MakeToolkit(fltk);
    CountingEvents events;
    toolkit->LoadWindow(events);
    toolkit->Show();
    toolkit->SetTimerInterval(1000);
    constexpr int kCalls = 5'000'000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) toolkit->DoEvents();
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s DoEvents, nothing pending: %.1f ns a call (%d ticks in %.2f s)\n",
                fltk ? "FLTK" : "headless",
                std::chrono::duration<double, std::nano>(elapsed).count() / kCalls, events.ticks,
                std::chrono::duration<double>(elapsed).count());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DRIVE-TABLE [-t] [-n] [-w]\n", argv[0]);
    return 2;
  }
  try {
    qd::DriveTable table = qd::DriveTable::Parse(argv[1]);
    qd::PosixFiles files(table);
    qd::PosixDrives drives(table);
    std::unique_ptr<qd::Toolkit> toolkit = MakeToolkit(fltk);
    CountingEvents events;
    if (window) {
      toolkit->LoadWindow(events);
      toolkit->Show();
    }
    qd::RunState state;
    SilentLog log;
    BenchProcess process;
    qd::InstallationCheck check(state.installations, state.animation, log, *toolkit, files,
                                drives, process);

    auto start = std::chrono::steady_clock::now();
    bool found = check.VerificaAmbiente();
    auto elapsed = std::chrono::steady_clock::now() - start;

    for (const std::string& folder : state.installations.CartelleProg)
      if (!folder.empty()) std::printf("%s\n", folder.c_str());
    if (report_time) {
      std::fprintf(stderr, "search %.1f ms, %d ticks\n",
                   std::chrono::duration<double, std::milli>(elapsed).count(), events.ticks);
    }
    return found ? 0 : 1;
  } catch (const qd::RunError& error) {
    std::fprintf(stderr, "%s\n", error.Describe().c_str());
    return 3;
  }
}
