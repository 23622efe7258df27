// The three stages of an update run, as the sequence calls them.
#pragma once

namespace qd {

class Stages {
 public:
  virtual ~Stages() = default;
  // True when at least one installation folder was found; starts the
  // stage-1 animation either way.
  virtual bool VerificaAmbiente() = 0;
  // Sets PathTemp on both results. True when the package was downloaded and
  // unpacked; false with NonDisponibile set when it was not obtained.
  virtual bool ScaricaAggiornamenti() = 0;
  // True when executables, data files and database were updated; false when
  // the main executable is in use.
  virtual bool FaAggiornamenti() = 0;
};

}  // namespace qd
