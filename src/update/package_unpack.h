// The package unpacked into the run folder, and the installation plan made
// from its directory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/signatures.h"
#include "platform/toolkit.h"
#include "platform/version.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "unzip/c_unzip.h"
#include "unzip/m_unzip.h"
#include "update/installation_plan.h"

namespace qd {

struct UnpackResult {
  enum class Kind {
    kUnpacked,     // `plan` holds what the installation will write
    kRefused,      // cannot be unpacked, or not as the installation needs it (logged)
    kInterrupted,  // the exit button stopped the unpacking
  };
  Kind kind = Kind::kRefused;
  InstallationPlan plan;
  // The note of the package's entry that declares a return to an older
  // release (kFileRitorno at its root), when it holds one.
  std::optional<std::string> declared_return;
  // The version of the package's main executable, read from the very bytes
  // its SHA-256 was taken from; nothing when it has none.
  std::optional<FixedFileVersion> version;
};

// Window's thread only: the unpacking runs on a worker, which touches only
// the extractor and the counters the progress bar reads.
class PackageUnpacker {
 public:
  PackageUnpacker(Toolkit& toolkit, Files& files, Log& log, UnzipEnvironment& unzip,
                  VersionInfo& versions, Signatures& signatures, const ExitRequest& exit)
      : toolkit_(toolkit),
        files_(files),
        log_(log),
        unzip_(unzip),
        versions_(versions),
        signatures_(signatures),
        exit_(exit) {}

  // Unpacks `package` (read from `read_from` when given: the same bytes
  // under another path, which messages never show) into `folder` while the
  // window stays alive and shows
  // the progress. Its entries are looked at first: a package without a plain
  // "VUVidedi.exe" at its root, or with two entries that land on the name of
  // one file the installation takes (folders are not kept), is refused
  // before anything is written. Once unpacked, the plan names every file the
  // installation takes, with the size and CRC-32 the directory gives and the
  // SHA-256 of the unpacked file, into `folders` and `path_db`, and the
  // version of the package's main executable as read from the bytes hashed. An unpacked file whose size or
  // CRC-32 is not the directory's is refused. Leaves the mouse pointer as the hourglass. Throws RunError
  // kErrDiskFull (naming the folder) when the folder has no room, and what
  // the unzip library throws.
  UnpackResult Unpack(const std::string& package, const std::string& folder,
                      const std::vector<std::string>& folders, const std::string& path_db,
                      const std::string& read_from = {});

  // The files the installation would take from `package`, as its directory
  // lists them (size and CRC-32, no SHA-256), read while the window stays
  // alive; nothing is written. Nothing when the directory cannot be read or
  // lists a package that Unpack refuses before writing.
  std::optional<std::vector<PackageFile>> Listing(const std::string& package);

 private:
  // The files the installation takes, as the library writes them (where it
  // hands them over): each one's size, CRC-32 and SHA-256 taken from its
  // bytes as they pass. Where the platform makes seals (Files::NewSeal) and
  // `sealing` says the folder has room for them, the bytes are written into
  // a seal of the file's own at the same time: the copies then take the
  // bytes hashed, and nothing is read back to hash or seal it. A file not
  // kept so is sealed (or held) and hashed once unpacked (CheckUnpacked),
  // and must then still hold the bytes hashed as it was written.
  class SealsAsWritten final : public WrittenFiles {
   public:
    SealsAsWritten(Files& files, Signatures& signatures, std::string folder)
        : files_(files), signatures_(signatures), folder_(std::move(folder)) {}
    void Sealing(bool sealing) { sealing_ = sealing; }
    // Where the platform keeps a file the library has not named yet as it
    // is (Files::KeepUnnamed), no seal is written: each file is kept in
    // place as the library hands it over.
    void KeepingInPlace(bool keeping) { keeping_in_place_ = keeping; }
    std::unique_ptr<WrittenFile> Begin(const std::string& path) override;
    // The seal and the digest of the file `name` (any case), once written
    // whole and named; taken out, so asked once.
    std::optional<std::pair<SealedSource, PackageFile>> Take(const std::string& name);
    // The digest of the file `name` (any case) written whole and named
    // without a seal; taken out, so asked once.
    std::optional<PackageFile> TakeWritten(const std::string& name);

   private:
    class File;
    Files& files_;
    Signatures& signatures_;
    const std::string folder_;
    bool sealing_ = true;
    bool keeping_in_place_ = false;
    std::mutex mutex_;
    std::map<std::string, std::pair<SealedSource, PackageFile>> kept_;  // by UCase(name)
    std::map<std::string, PackageFile> written_;                        // by UCase(name)
  };

  // What the pass over the archive on a worker found.
  struct Extraction {
    bool failed = false;    // the library could not list or unpack it
    bool no_space = false;  // ... for want of room in the folder
    // What keeps the listed package from being installed (nothing was
    // unpacked then); "" when nothing does.
    std::string problem;
    // The library's last message, naming the package by its own name.
    std::string last_message;
  };
  // The archive listed and, when nothing keeps it from being installed,
  // unpacked, with the window alive and the progress shown.
  Extraction Extract(cUnzip& unzip, const std::string& package, const std::string& source,
                     SealsAsWritten& seals);
  // kInterrupted when the exit button was pressed; kRefused (logged) when
  // the archive could not be unpacked or holds what the installation cannot
  // take. Throws RunError kErrDiskFull, naming `folder`, when it had no room.
  std::optional<UnpackResult> Failure(const Extraction& extraction, const std::string& folder);
  // The files the installation takes, each found in `folder` as a plain
  // file that matches the directory, with its SHA-256 taken from the file
  // kept as it was (into `sealed`, by path; from `seals` where it was kept
  // as it was written; a file the platform cannot keep is hashed at its
  // name), and the main executable's version read from the same bytes
  // (into `version`). A file kept only now must hash as it did while the
  // library wrote it. Else kRefused (logged).
  std::variant<std::vector<PackageFile>, UnpackResult> CheckUnpacked(
      const cUnzip& unzip, const std::string& folder, SealsAsWritten& seals,
      std::map<std::string, SealedSource>& sealed, std::optional<FixedFileVersion>& version);
  // The file at `path` kept as it is now (sealed, or held where the
  // platform keeps files themselves; into `sealed`) and hashed from what
  // was kept, with the main executable's version read from the same bytes.
  std::optional<PackageFile> KeepNow(const std::string& path, bool main_executable,
                                     std::map<std::string, SealedSource>& sealed,
                                     std::optional<FixedFileVersion>& version);
  // The plan for `files`, with the package's `version` and its return note.
  UnpackResult Planned(const cUnzip& unzip, const std::vector<PackageFile>& files,
                       const std::string& folder, const std::vector<std::string>& folders,
                       const std::string& path_db, const std::optional<FixedFileVersion>& version);
  UnpackResult Refused(const std::string& log_line);
  // The note of the return entry unpacked at `path`, as one line.
  std::string ReturnNote(const std::string& path);

  Toolkit& toolkit_;
  Files& files_;
  Log& log_;
  UnzipEnvironment& unzip_;
  VersionInfo& versions_;
  Signatures& signatures_;
  const ExitRequest& exit_;
};

}  // namespace qd
