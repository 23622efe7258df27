// Form1: start-up, the update sequence, the animation tick and the exit
// button. The whole run happens inside Form_Load, on the window's thread.
#pragma once

#include <memory>
#include <string>

#include "app/outcome.h"
#include "app/stages.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "support/settings.h"
#include "support/settings_file.h"

namespace qd {

// Texts of the window and the sequence.
inline constexpr char kTestoVerifica[] = "Verifica installazione in corso";
inline constexpr char kTestoScarica[] = "Verifica aggiornamenti in corso";
inline constexpr char kTestoAggiorna[] = "Aggiornamenti in corso";

// What the run log does when it cannot be written: one warning box.
RunLog::FailureHandler LogFailureBox(Toolkit& toolkit);

class Form1 final : public WindowEvents {
 public:
  // Start-up fills `settings`; the sequence runs `stages`, which share `run`
  // with the window: it shows their animation and acts on their results.
  Form1(Toolkit& toolkit, Files& files, Process& process, Clock& clock, Profile& profile,
        Settings& settings, Log& log, RunState& run, Stages& stages)
      : toolkit_(toolkit),
        files_(files),
        process_(process),
        clock_(clock),
        settings_(settings),
        settings_file_(profile, settings),
        log_(log),
        animation_(run.animation),
        found_(run.installations),
        exit_(run.exit),
        phase_(run.phase),
        stages_(stages) {}

  // Start-up, then the update sequence. When no configuration file is found
  // the process ends here after the warning box.
  void Form_Load();

  void Timer1_Timer() override;
  // As the run's phase says: with no stage running (after the outcome, and
  // during the installation check) it closes the window at once. While the
  // stage may be stopped (the download; the installation's wait for a
  // folder another run holds) it stops it, and the window closes once the
  // run folder is gone; past the point of no return the status line says
  // the window closes at the end, and it does then.
  void C_eci_Click() override;
  void Form_Unload() override;

  Outcome GetOutcome() const { return outcome_; }

  // The start-up half of Form_Load, on its own for tests: false when the
  // process must end (no configuration file).
  bool StartUp();
  // The sequence half of Form_Load.
  void RunSequence();

 private:
  std::string FindConfigurationFile(const std::string& command_line);
  // The download and, when it obtained the package, the installation; then
  // their conclusion on the window.
  void DownloadAndInstall(const Installations& found);
  // The box, if any, then the end of the run on the window.
  void ShowConclusion(const Conclusion& conclusion);
  // The end of the run on the window: the animation stopped, the pointer
  // back to normal, `status` on L_stato; the run ends with `outcome`.
  void ShowFinalState(const std::string& status, Outcome outcome);
  void ReportStageError(const std::string& description);
  // Closes the window for an exit button pressed while a stage ran.
  void LeaveAfterStage();

  Toolkit& toolkit_;
  Files& files_;
  Process& process_;
  Clock& clock_;
  Settings& settings_;
  SettingsFile settings_file_;
  Log& log_;
  StageAnimation& animation_;
  Installations& found_;
  // Pressed while a stage ran: the window closes when the sequence is over.
  // Closed: the window is gone.
  ExitRequest& exit_;
  // What the exit button does to the stage that runs: the window sets it
  // around each stage, the stages while they run.
  RunPhase& phase_;
  Stages& stages_;
  Outcome outcome_ = Outcome::kRunning;
};

}  // namespace qd
