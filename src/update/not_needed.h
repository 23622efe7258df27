// What tells an update that changes nothing: the files the installation
// would write compared with the installed ones, and what a run remembers of
// the last package (its HTTP validators and the list of the files it
// installs) so that the next run can ask the server whether it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "unzip/c_unzip.h"
#include "update/installation.h"

namespace qd {

// The remembered package, beside the run folders in the profile's "QDtemp".
inline constexpr char kFilePacchettoRicordato[] = "qdLuLir-pacchetto.txt";
// Beside it while an installation of this profile has copied files and its
// database step has not ended: installations that match the package are then
// no sign that nothing is left to do.
inline constexpr char kFileDatabaseInSospeso[] = "qdLuLir-database-in-sospeso.txt";

// Installed files as they were when last found equal to the package, beside
// the remembered package: a file whose size and time of last write are still
// the ones recorded is taken as equal without being read again.
inline constexpr char kFileInstallazioniVerificate[] = "qdLuLir-installazioni.txt";

// The file `name` in the folder that holds the run folder `run_folder`.
std::string BesideRunFolder(const std::string& run_folder, const std::string& name);

// One file of the package that the installation takes, as the archive's
// directory describes it.
struct PackageFile {
  std::string name;  // the entry's name, without its folder
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const PackageFile&) const = default;
};

// What a run remembers of the last package it obtained.
struct RememberedPackage {
  std::string url;              // where it came from
  HttpValidators validators;    // at least one of them set
  std::vector<PackageFile> files;  // at least one
  std::string version;             // of its "VUVidedi.exe", "" when it has none
  bool operator==(const RememberedPackage& other) const {
    return url == other.url && validators.etag == other.validators.etag &&
           validators.last_modified == other.validators.last_modified && files == other.files &&
           version == other.version;
  }
};

// One installed file as it was when found equal to the package's file of
// CRC-32 `crc`.
struct InstalledFile {
  std::string path;      // where it is installed
  uint64_t size = 0;
  uint64_t written = 0;  // Files::LastWriteTime
  uint32_t crc = 0;
  bool operator==(const InstalledFile&) const = default;
};

// `path` as it is now, to be recorded as equal to the package's file of
// CRC-32 `crc`; nothing when it is not an ordinary file.
std::optional<InstalledFile> InstalledNow(Files& files, const std::string& path, uint32_t crc);
// The recorded installed files beside the run folder `run_folder`; none when
// there is no record or it is not one that RecordInstalled wrote.
std::vector<InstalledFile> LoadInstalled(Files& files, const std::string& run_folder);
// Records `installed` beside the run folder `run_folder` (written in it, then
// renamed into place). False, with `why` set, when it could not be written.
bool RecordInstalled(Files& files, const std::string& run_folder,
                     const std::vector<InstalledFile>& installed, std::string& why);

// The text of the remembered file: a header line, the address, the
// validators, the version, one line per file, and a last line with the CRC-32 of all the
// lines before it, so that a file cut short or changed is recognised.
std::string FormatRemembered(const RememberedPackage& remembered);
// The remembered package in `text`; nothing, with `why` set, when the text
// is not one that FormatRemembered wrote (or was changed since).
std::optional<RememberedPackage> ParseRemembered(const std::string& text, std::string& why);

// The files of the listed archive that the installation takes, from its
// directory; nothing, with `why` set, when the list cannot describe what
// would be installed (two entries that land on one name, a size the
// directory does not give, none of the files at all).
std::optional<std::vector<PackageFile>> ManifestOf(const cUnzip& unzip, std::string& why);

// A CRC-32 as eight small hexadecimal digits.
std::string CrcText(uint32_t crc);

// Validators fit to be remembered and sent back: at least one, each short
// and without control characters.
bool UsableValidators(const HttpValidators& validators);

// True when the two files hold the same bytes; false when either is not an
// ordinary file. Reads both piece by piece. Throws RunError on a read error.
bool SameBytes(Files& files, const std::string& a, const std::string& b);

// Size and CRC-32 of an ordinary file; nothing when there is none at `path`.
// Throws RunError on a read error.
std::optional<PackageFile> DigestOf(Files& files, const std::string& path);

}  // namespace qd
