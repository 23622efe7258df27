// In-use check on Windows.
//
// A program that runs the file, on this machine or on a workstation that
// runs it from a shared folder, keeps it mapped or open without sharing
// writes; a reader keeps it open. Either stops the file from being
// replaced, and either makes an exclusive opening for writing fail. The
// check asks for that opening and writes nothing: the file is opened as it
// is (never created or cut) and closed again at once. Where it is refused
// for sharing, the system's restart manager names the processes of this
// machine that hold it; a holder on another workstation goes unnamed.
#pragma once

#include "platform/in_use.h"

namespace qd {

class Win32InUseCheck final : public InUseCheck {
 public:
  InUseFinding Probe(const std::string& path, const std::function<bool()>& stopped = {}) override;
};

}  // namespace qd
