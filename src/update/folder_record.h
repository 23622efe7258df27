// What a run leaves in the folders it installs into, for the runs after it
// on every workstation that shares them: the record of what each folder
// holds, and beside the database the mark of a database step begun and not
// ended. Both are written only under the folder's lock (shared_folders.h),
// through a temporary name renamed into place, so a reader finds the old
// text or the new one whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/run_log.h"
#include "update/installation_plan.h"

namespace qd {

// In each installation folder and in the database folder, once the files a
// run put there are in place: which package they came from and each one as
// installed (size and time of last write). A run that finds a folder's files
// still as recorded takes them for the package's without reading them.
inline constexpr char kFileCartellaAggiornata[] = "qdLuLir-installato.txt";

// The mark of a database step begun and not ended. In the database folder it
// is the mark every workstation sees (PendingDatabases); the same name
// beside the remembered package in the profile's "QDtemp" says that an
// installation of this profile has copied files and its database step has
// not ended: installations that match the package are then no sign that
// nothing is left to do.
inline constexpr char kFileDatabaseInSospeso[] = "qdLuLir-database-in-sospeso.txt";

// One installed file as it was when found equal to the package's file of
// CRC-32 `crc`.
struct InstalledFile {
  std::string path;  // where it is installed
  uint64_t size = 0;
  uint64_t written = 0;  // Files::LastWriteTime
  uint32_t crc = 0;
  bool operator==(const InstalledFile&) const = default;
};

// `path` as it is now, to be recorded as equal to the package's file of
// CRC-32 `crc`; nothing when it is not an ordinary file.
std::optional<InstalledFile> InstalledNow(Files& files, const std::string& path, uint32_t crc);

// One file of the package as a run installed it in the folder.
struct RecordedFile {
  // The package's file: its name in the folder, its size, CRC-32 and SHA-256.
  PackageFile file;
  uint64_t written = 0;  // its time of last write once installed (Files::LastWriteTime)
  bool operator==(const RecordedFile&) const = default;
};

struct FolderRecord {
  std::string version;               // of the package's main executable
  std::vector<PackageFile> package;  // every file of the package, in its order
  std::vector<RecordedFile> files;   // the package's files in the folder
  // In the database folder: the databases whose step ended for this package.
  std::vector<std::string> databases;
};

std::string FormatFolderRecord(const FolderRecord& record);
// Nothing when `text` is not a record FormatFolderRecord wrote (or was
// changed since).
std::optional<FolderRecord> ParseFolderRecord(const std::string& text);

// True when the two files have the same size, CRC-32 and SHA-256 (names aside).
bool SameContent(const PackageFile& a, const PackageFile& b);
// True when the two lists name the same files with the same content in the
// same order: one package.
bool SamePackage(const std::vector<PackageFile>& a, const std::vector<PackageFile>& b);

// True for the path of a file right in `folder` (with its "\").
bool DirectlyIn(const std::string& path, const std::string& folder);

// The record in `folder` (with its "\"); nothing when there is none or it is
// not one. Never throws.
std::optional<FolderRecord> LoadFolderRecord(Files& files, const std::string& folder);

// True when `record` says the file `copy.to` in `folder` was installed as
// the package's file `copy.file` and it is still as it was then.
bool InstalledAsRecorded(Files& files, const FolderRecord& record, const std::string& folder,
                         const FileCopy& copy);

// Replaces `target` with a file holding `text`: written first at `staging`
// (a name in the run's own folder), copied beside `target` under a name of
// its own, renamed over it. Throws RunError; what it wrote in the folder
// goes on a failure.
void ReplaceWithText(Files& files, Log& log, const std::string& staging, const std::string& target,
                     const std::string& text);

// The mark beside the database (kFileDatabaseInSospeso in the database
// folder `data_folder`): the names of the databases there whose step a run
// began and did not end. Nothing when there is a mark this code cannot read
// (then every database there counts as pending); none when there is no mark.
// Never throws.
std::optional<std::vector<std::string>> PendingDatabases(Files& files,
                                                          const std::string& data_folder);
// True when the mark in `data_folder` holds `name` or cannot be read.
bool DatabasePendingIn(Files& files, const std::string& data_folder, const std::string& name);
// The text of the mark for `names`.
std::string PendingDatabasesText(const std::vector<std::string>& names);
// True when `names` holds `name`, regardless of case.
bool NamesHold(const std::vector<std::string>& names, const std::string& name);

}  // namespace qd
