// The state of one update run that the window and the stages share. main()
// owns it for the whole run. The stage texts and steps, and what the
// installation check found, are plain values of the window's thread: the
// stages write them there, between the window's events. The exit button is
// the one value a worker thread reads while the window's thread writes it.
//
// What a stage produces for the stages after it travels as its result (see
// app/stages.h), not through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qd {

// What the animation tick shows: one text per stage, each with its step.
// Window's thread only.
struct StageAnimation {
  std::string TestoVerifica;
  std::string TestoScarica;
  std::string TestoAggiorna;
  // Animation steps: 0 to 9 while the stage is animated, -1 once it is over.
  int16_t PassoVerifica = 0;
  int16_t PassoScarica = 0;
  int16_t PassoAggiorna = 0;
  // A line under the animated stage text while a stage waits for something
  // it names (another run's folder); "" when there is none.
  std::string Avviso;
};

// What the installation check found. Written by the check on the window's
// thread (it yields to the window between folders), read by the exit button
// and handed to the later stages. Window's thread only.
struct Installations {
  // The main executable lies in the tool's own folder.
  bool InCartellaProg = false;
  // Installation folders found, then one empty entry (upper bound = count).
  std::vector<std::string> CartelleProg;
  // Drive roots to search, same layout.
  std::vector<std::string> ElencoDischi;
  // Folders the drive search recorded; also the index of the next one.
  int32_t ContaCartelle = 0;
  // At least one installation folder was recorded.
  bool Found() const { return CartelleProg.size() > 1; }
};

// The exit button and the window's closing, as one state. Set on the
// window's thread; read by the threads that do the download's blocking work
// (its transfers and its unpacking stop for it), hence atomic. An
// installation stops for it only while it waits for another run's folder
// or probes its folders for the program in use; once it writes, it runs to
// its end whatever it says.
class ExitRequest {
 public:
  enum class State : uint8_t {
    kNone,     // neither pressed nor closed
    kPressed,  // pressed while a stage ran: the window closes when it ends
    kClosed,   // the window is gone (the button after the outcome, or any other means)
  };
  // Pressed while a stage runs; does nothing once the window is closed.
  void Press() {
    State none = State::kNone;
    state_.compare_exchange_strong(none, State::kPressed);
  }
  void Close() { state_ = State::kClosed; }
  State Get() const { return state_.load(); }
  // True once the run has been asked to stop, by either means.
  bool Requested() const { return Get() != State::kNone; }

 private:
  std::atomic<State> state_{State::kNone};
};

// What the exit button does to the stage that runs, as the stages publish
// it. Window's thread only: the window sets it around each stage, and a
// stage changes it while it runs (RunPhaseScope).
enum class RunPhase : uint8_t {
  kIdle,       // no stage runs: the button closes the window
  // The button stops the stage (the download; a wait for a folder; the
  // probe of the folders for the program in use).
  kStoppable,
  // The installation writes: the button is acknowledged and the window
  // closes once the installation has ended.
  kPastNoReturn,
};

struct RunState {
  StageAnimation animation;
  Installations installations;
  ExitRequest exit;
  RunPhase phase = RunPhase::kIdle;
};

// Sets `phase` for its own lifetime, then puts back the one before it.
class RunPhaseScope {
 public:
  RunPhaseScope(RunPhase& phase, RunPhase now) : phase_(phase), before_(phase) { phase_ = now; }
  ~RunPhaseScope() { phase_ = before_; }
  RunPhaseScope(const RunPhaseScope&) = delete;
  RunPhaseScope& operator=(const RunPhaseScope&) = delete;

 private:
  RunPhase& phase_;
  RunPhase before_;
};

}  // namespace qd
