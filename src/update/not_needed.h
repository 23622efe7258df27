// What tells an update that changes nothing: every file the installation
// plan would write compared with the one in place, either against the list
// of the remembered package (the server said it has not changed) or byte
// for byte after the download.
#pragma once

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/signatures.h"
#include "support/run_log.h"
#include "update/installation_plan.h"
#include "update/profile_records.h"

namespace qd {

// True when the two files hold the same bytes; false when either is not an
// ordinary file. Reads both piece by piece. Throws RunError on a read error.
bool SameBytes(Files& files, const std::string& a, const std::string& b);

// Size and CRC-32 of an ordinary file, and with `sha256` its SHA-256 too;
// nothing when there is none at `path`. Reads the file once. Throws RunError
// on a read error. May run on a worker thread.
std::optional<PackageFile> DigestOf(Files& files, const std::string& path,
                                    Sha256* sha256 = nullptr);

// Window's thread only: it logs its findings.
class NotNeededCheck {
 public:
  NotNeededCheck(Files& files, Log& log, ProfileRecords& records)
      : files_(files), log_(log), records_(records) {}

  // The server said the remembered package has not changed, and `plan` was
  // made from its list: true when every file the plan would write is
  // already there with the size and CRC-32 of the list. A file still as it
  // was when last found equal (ProfileRecords) is not read again; the others
  // are, and the record is brought up to date. Logs the outcome, or the
  // first file that differs.
  bool MatchesRememberedList(const InstallationPlan& plan);

  // After the download: true when every file the plan would write is
  // already byte for byte the same at its destination. Logs the outcome.
  bool SameAsInstalled(const InstallationPlan& plan);

 private:
  Files& files_;
  Log& log_;
  ProfileRecords& records_;
};

}  // namespace qd
