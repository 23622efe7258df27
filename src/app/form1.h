// Form1: start-up, the update sequence, the animation tick and the exit
// button. The whole run happens inside Form_Load, on the window's thread.
#pragma once

#include <memory>
#include <string>

#include "app/stages.h"
#include "app/window_state.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/toolkit.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "support/settings_file.h"

namespace qd {

// What the run ended with; the headless exit status follows it.
enum class Outcome {
  kRunning,        // the sequence has not finished (or the window closed mid-run)
  kUpdated,        // exit status 0
  kNotUpdated,     // 1: the main executable is in use
  kNotAvailable,   // 1: the package was not obtained
  kNotNeeded,      // 1: the installation is already current
  kClosedEarly,    // 1: the window was closed during the search
  kNotFound,       // 2: no installation found
  kFailed,         // 3: a stage failed with an error
};
int ExitStatusOf(Outcome outcome);

struct PlatformServices {
  Toolkit& toolkit;
  Files& files;
  Process& process;
  Clock& clock;
  Profile& profile;
  Drives& drives;
};

// Texts of the window and the sequence.
inline constexpr char kTestoVerifica[] = "Verifica installazione in corso";
inline constexpr char kTestoScarica[] = "Verifica aggiornamenti in corso";
inline constexpr char kTestoAggiorna[] = "Aggiornamenti in corso";

class Form1 final : public WindowEvents {
 public:
  explicit Form1(PlatformServices platform);

  // Start-up, then (when the stages are set) the update sequence. When no
  // configuration file is found the process ends here after the warning box.
  void Form_Load();

  void Timer1_Timer() override;
  void C_eci_Click() override;
  void Form_Unload() override;

  void SetStages(Stages* stages) { stages_ = stages; }

  WindowState& State() { return state_; }
  const Settings& GetSettings() const { return settings_; }
  Log& RunLogger() { return log_; }
  RunLog& FileLogger() { return log_; }
  Outcome GetOutcome() const { return outcome_; }

  // The start-up half of Form_Load, on its own for tests: false when the
  // process must end (no configuration file).
  bool StartUp();
  // The sequence half of Form_Load.
  void RunSequence();

 private:
  std::string FindConfigurationFile(const std::string& command_line);
  void ShowOutcome(bool stage2, bool stage3);
  void ReportStageError(const std::string& description);
  void DeleteRunFolder();

  PlatformServices platform_;
  Settings settings_;
  WindowState state_;
  SettingsFile settings_file_;
  RunLog log_;
  Stages* stages_ = nullptr;
  Outcome outcome_ = Outcome::kRunning;
  bool unloaded_ = false;
};

}  // namespace qd
