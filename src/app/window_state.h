// The state of Form1 shared by the sequence, the stages and the timer
// handler. Plain values on the one user-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd {

struct WindowState {
  std::string TestoVerifica;
  std::string TestoScarica;
  std::string TestoAggiorna;
  // Animation steps: 0 to 9 while the stage is animated, -1 once it is over.
  int16_t PassoVerifica = 0;
  int16_t PassoScarica = 0;
  int16_t PassoAggiorna = 0;
  bool InCartellaProg = false;
  // Installation folders found, then one empty entry (upper bound = count).
  std::vector<std::string> CartelleProg;
  // Drive roots to search, same layout.
  std::vector<std::string> ElencoDischi;
  // Folders the drive search recorded; also the index of the next one.
  int32_t ContaCartelle = 0;
  // The run's temporary folder, no trailing "\".
  std::string PathTemp;
  // 1 when the download did not obtain the package.
  int16_t NonDisponibile = 0;
  // File version of the downloaded main executable ("" when it has none).
  std::string VersioneScaricata;
};

}  // namespace qd
