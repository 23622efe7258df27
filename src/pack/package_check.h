// What a workstation's run checks in a package before it installs anything,
// made here on a file: the transfer's size cap, the detached signature beside
// the package (with a key), and the unpacking with the run's own checks of
// the package's directory and entries (update/package_unpack.h), into a
// temporary folder of its own, so that a damaged entry is found too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends.h"
#include "platform/toolkit.h"
#include "unzip/m_unzip.h"
#include "update/installation_plan.h"

namespace qd::pack {

// Where the summary says a file goes: the folders a workstation finds.
inline constexpr char kInstallationPlaceholder[] = "<cartella di installazione>\\";
inline constexpr char kDataPlaceholder[] = "<PATHDB>\\";

struct PackageCheck {
  // Why a workstation would refuse the package, as its log says it; "" when
  // it would install it.
  std::string refusal;
  // What each installation folder and the database folder receive (into the
  // placeholders), and the version of the package's VUVidedi.exe.
  InstallationPlan plan;
  // The names of the entries unpacked and left alone, in name order.
  std::vector<std::string> other_entries;
  // The note of the entry that declares a return to an older release, as
  // a workstation's log quotes it (PackageUnpacker's declared_return).
  std::optional<std::string> return_note;
  uint64_t size = 0;
  bool signature_verified = false;
};

// `package`: a native path. `public_key_pem` empty: the signature is not
// looked at; else PACKAGE + ".sig" must hold the key's signature of it, as
// a keyed build requires. Throws RunError when the check itself cannot be
// made (the unzip library missing, no room for the temporary folder).
PackageCheck CheckPackage(Backends& backends, Toolkit& toolkit, UnzipEnvironment& unzip,
                          const std::string& package, const std::string& public_key_pem);

// The lines that tell what the package installs where.
std::string Summary(const PackageCheck& check);

}  // namespace qd::pack
