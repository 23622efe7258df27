// The office folder: beside the database that every workstation of an office
// shares, the package and its signature as the update server published them,
// so that the office downloads each release once. Nothing in it is trusted:
// a run copies the package into its own folder, seals the copy and checks it
// against the signature the server gives it now. Only builds with an update
// key have one (without a key nothing could tell a workstation that bytes
// another one left there are the server's).
//
// These are the folder's file operations only; what a run does with them is
// the download's (download.cpp). Every call may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "update/package.h"

namespace qd {

// The folder's name inside the database folder.
inline constexpr char kCartellaUfficio[] = "qdLuLir-ufficio";
// The release before the current one, kept as a source of byte ranges.
inline constexpr char kPacchettoPrecedente[] = "VUVidedi-precedente.zip";
// Held by the one run of the office that downloads the package.
inline constexpr char kFileBloccoScarico[] = "qdLuLir-scarico.lock";
// A download in the folder that has not grown for this long is taken to be
// stuck: the runs that waited for it download themselves. The variable (in
// milliseconds) can only shorten it, for tests.
inline constexpr int kDefaultOfficeStallMs = 30000;
inline constexpr char kOfficeStallVariable[] = "QDLULIR_OFFICE_STALL_MS";
int OfficeStallMs(Process& process);

// What lies at a name of the folder where a package or signature belongs.
enum class OfficeEntry {
  kMissing,
  kFile,    // a plain file
  kOther,   // a folder, a link, anything else: never read
};

class OfficeFolder {
 public:
  // The office folder of the database folder `path_db` (with or without its
  // final "\").
  OfficeFolder(Files& files, const std::string& path_db);

  const std::string& Path() const { return folder_; }
  std::string Package() const { return JoinPath(folder_, kPackageFile); }
  std::string Signature() const;
  std::string PreviousPackage() const { return JoinPath(folder_, kPacchettoPrecedente); }

  // Makes the folder when it is missing (its parent, the database folder,
  // must exist). Nothing when the folder is there to be used, else why not
  // (an Italian phrase for the log): something else at its name, a folder
  // that cannot be made. Never throws.
  std::optional<std::string> Ready();

  OfficeEntry PackageEntry() { return EntryAt(Package()); }
  OfficeEntry EntryAt(const std::string& path);

  // The signature file's bytes, when it is a plain file of at most
  // `max_bytes`; nothing otherwise. Never throws.
  std::optional<std::string> ReadSignature(size_t max_bytes);

  // The lock of the folder's one downloader, when no live run holds it;
  // nothing while one does. Throws RunError when the lock file cannot be
  // made (a folder this user may not write).
  std::unique_ptr<FileLock> TryLockDownload();

  // A new private name in the folder for a package being downloaded: no
  // other run writes it, and it is never the published name.
  std::string PrivateName() const;
  // The bytes of every private file in the folder together: a download
  // under way makes it grow. Never throws (0 when it cannot be listed).
  uint64_t PrivateBytes();
  // Deletes the private files that downloads which ended left; only for
  // the holder of the download lock, whose own file is then not yet made.
  // Never throws.
  void RemovePrivateFiles();

  // Puts the verified package `private_package` in place with its
  // `signature`: the current pair becomes the previous one (the one before
  // it goes), the package is renamed into place, then the signature is
  // written under a private name and renamed beside it, so that a run that
  // finds the signature current finds the package current too. Throws
  // RunError when a step fails; what was renamed stays renamed (the
  // signature is then not the package's, and runs pass the pair over).
  void Publish(const std::string& private_package, const std::string& signature);

 private:
  Files& files_;
  std::string folder_;
};

}  // namespace qd
