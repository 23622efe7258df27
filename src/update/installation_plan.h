// The installation plan: every file the run will write, made once per run
// from the list of the files the package installs, and taken by every step
// after it: the comparison that tells an update that changes nothing, the
// copies, and the record of what was installed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "run/run_state.h"
#include "support/settings.h"

namespace qd {

// One file of the package that the installation takes, as the package's
// directory describes it.
struct PackageFile {
  std::string name;  // the entry's name, without its folder
  uint64_t size = 0;
  uint32_t crc = 0;
  // SHA-256 of the file as it was unpacked from the verified package, in
  // hexadecimal; "" for a list that was not unpacked (a remembered one).
  std::string sha256 = {};
  bool operator==(const PackageFile&) const = default;
};

// What differs between `digest` (of a file found now) and the package's
// `file` as it was unpacked, for the log; "" when it is the package's.
std::string DifferenceFromUnpacked(const std::optional<PackageFile>& digest,
                                   const PackageFile& file);

// One copy the installation makes: the package's file, its destination, the
// log line written before it ("" for the data files), and what the file
// holds.
// A file of the run folder kept as it was when it was hashed (Files::Seal),
// with the time of last write its name had just before: a name whose time
// is still that was not written since.
struct SealedSource {
  std::shared_ptr<const SealedFile> file;
  std::optional<uint64_t> written;
};

struct FileCopy {
  std::string from;
  std::string to;
  std::string log_line;
  PackageFile file;
};

struct InstallationPlan {
  // The files the package installs, in the order its directory lists them.
  std::vector<PackageFile> files;
  // The folder that holds them (the run folder), no final "\".
  std::string source;
  // The installation folders (each with its final "\") and the database
  // folder (with its final "\"), as they were when the plan was made.
  std::vector<std::string> folders;
  std::string data_folder;
  // In the installation's order: the executables into each installation
  // folder, then the data files into the database folder.
  std::vector<FileCopy> executables;
  std::vector<FileCopy> data_files;
  // File version of the package's main executable ("" when it has none).
  std::string version;
  // The files of `source` kept as their sha256 was taken, by path (the
  // copies' `from`); none for a list that was not unpacked, or where the
  // platform could not keep a file.
  std::map<std::string, SealedSource> sealed;

  size_t Size() const { return executables.size() + data_files.size(); }
  // Every copy, executables first.
  std::vector<FileCopy> AllCopies() const;
};

// The folders of `found.CartelleProg`, blank entries left out, each ending in "".
std::vector<std::string> InstallationFolders(const Installations& found);

// The plan for the package files `files` (lying in `source`) into `folders`
// (from InstallationFolders) and the database folder `path_db`. An
// executable goes to every folder under its fixed name (the tool's own as
// "_qdLuLir.exe"), a data file to `path_db` under its name as given; other
// names are left out. Does no I/O.
InstallationPlan MakeInstallationPlan(const std::vector<PackageFile>& files,
                                      const std::string& source,
                                      const std::vector<std::string>& folders,
                                      const std::string& path_db);

// What an installation will need of `settings`, checked before it replaces
// anything: PATHDB a complete drive path ("C:\dati\") or a network path
// that exists as a folder, TIPODB a type with a connection string, and the
// database file PathDb + NomeDb present. Throws RunError kErrInvalidSetting
// naming the setting, its value and the cause.
void CheckInstallationSettings(Files& files, const Settings& settings);

}  // namespace qd
