// The state of one update run. main() owns it for the whole run and hands
// each part to whoever reads or writes it: the window's animation tick reads
// the stage texts and steps; each stage fills the part that the steps after
// it take as their input. Plain values on the one user-interface thread.
//
// A result a new stage hands on belongs in the part of the stage that makes
// it, next to the fields already there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd {

class FileLock;

// What the animation tick shows: one text per stage, each with its step.
struct StageAnimation {
  std::string TestoVerifica;
  std::string TestoScarica;
  std::string TestoAggiorna;
  // Animation steps: 0 to 9 while the stage is animated, -1 once it is over.
  int16_t PassoVerifica = 0;
  int16_t PassoScarica = 0;
  int16_t PassoAggiorna = 0;
};

// What the installation check found, for the installation and the exit button.
struct Installations {
  // The main executable lies in the tool's own folder.
  bool InCartellaProg = false;
  // Installation folders found, then one empty entry (upper bound = count).
  std::vector<std::string> CartelleProg;
  // Drive roots to search, same layout.
  std::vector<std::string> ElencoDischi;
  // Folders the drive search recorded; also the index of the next one.
  int32_t ContaCartelle = 0;
};

// What the download obtained, for the installation and the clean-up.
struct DownloadedPackage {
  // The run's temporary folder, no trailing "\"; set before anything is
  // written into it, so that it is removed whatever happens next.
  std::string PathTemp;
  // The lock this run holds in PathTemp from its creation to its removal:
  // it tells a live run's folder from one left behind.
  std::shared_ptr<FileLock> PathTempLock;
  // 1 when the download did not obtain the package.
  int16_t NonDisponibile = 0;
  // File version of the downloaded main executable ("" when it has none).
  std::string VersioneScaricata;
};

// The exit button, pressed while the download or the installation runs:
// the download (its transfer and its unpacking) stops for it; an
// installation goes on to its end. Set on the window's thread and read by
// the threads that do the download's blocking work, hence atomic.
struct ExitRequest {
  std::atomic<bool> pressed{false};
};

// What the installation reports besides its result, for the outcome shown.
struct InstallationReport {
  // The folder another run was updating when the installation gave up
  // waiting for it; empty otherwise.
  std::string CartellaOccupata;
};

struct RunState {
  StageAnimation animation;
  Installations installations;
  DownloadedPackage package;
  ExitRequest exit;
  InstallationReport report;
};

}  // namespace qd
