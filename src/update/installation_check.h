// The installation check: where is the main application installed? Beside
// the tool, or else anywhere on the machine's drives (the first CD-ROM drive
// excepted). Fills the installation folders that the installation step
// walks later.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "run/run_state.h"
#include "update/package.h"
#include "support/run_log.h"

namespace qd {

inline constexpr char kLogVerificaAmbiente[] = "Verifica ambiente";
// Logged, with the folder, for a folder the search cannot list and passes over.
inline constexpr char kLogCartellaNonLeggibile[] = "Cartella non leggibile: ";
// Logged, with the folder, for each installation the check finds.
inline constexpr char kLogInstallazioneTrovata[] = "Installazione trovata: ";
// Logged, with its root, for the CD-ROM drive the search leaves out.
inline constexpr char kLogUnitaCdRomEsclusa[] = "Unità CD-ROM non esaminata: ";
// Logged once a drive search that ran to its end found nothing, with the
// roots it searched (e.g. C:\ and D:\, apart by a blank), or kNessunaUnita
// when there was none.
inline constexpr char kLogNessunaInstallazione[] = "Nessuna installazione trovata; unità cercate: ";
inline constexpr char kNessunaUnita[] = "nessuna";
// Logged, with the folder, for a folder the search does not enter because it
// leads elsewhere: a link, or the mount point of another file system.
inline constexpr char kLogCartellaAltroFileSystem[] =
    "Cartella non esaminata (collegamento o altro file system): ";

class InstallationCheck {
 public:
  // `found` receives what the check finds; `animation` gets the stage-1 step.
  InstallationCheck(Installations& found, StageAnimation& animation, Log& log, Toolkit& toolkit,
                    Files& files, Drives& drives, Process& process)
      : found_(found),
        animation_(animation),
        log_(log),
        toolkit_(toolkit),
        files_(files),
        drives_(drives),
        process_(process) {}

  // Rebuilds CartelleProg and ElencoDischi (each ends with one empty entry),
  // logs "Verifica ambiente" and then each installation found and each
  // place passed over with its cause (see FindFile; the CD-ROM drive), starts the stage-1 animation (PassoVerifica 0,
  // timer 1000 ms) on both paths. When the executable lies in the tool's own
  // folder that folder alone is recorded (as the platform reports it) and
  // InCartellaProg is set; otherwise every drive of the drive list but the
  // first CD-ROM drive is searched and ContaCartelle restarts from 0.
  // True when at least one folder was recorded.
  //
  // Throws RunError when the platform fails in a way the search does not pass
  // over (see FindFile), a device error for one; CartelleProg keeps
  // what was recorded until then. Stops early, with what it has, when the
  // window is closed during the search.
  bool VerificaAmbiente();

  // Records every folder at or below `Path` that holds `File` in
  // CartelleProg (depth-first, a folder before its sub-folders, sub-folders
  // in listing order) and counts them in ContaCartelle. Returns `Path` with a
  // final "\" when `File` is directly in it, else "". An empty `File`
  // records nothing. Hidden and system folders, symbolic links and folders
  // of another filesystem are not entered, nor are the tool's own run
  // folders: the profile's "QDtemp" folder and any folder holding a run's
  // lock file (another profile's run) are neither recorded nor searched; a folder that cannot be read for
  // lack of rights, or whose path is too long for the platform, is logged and
  // passed over. Each folder recorded is logged, and so is each link or mount
  // point not entered. Yields to the window's event loop once per listed entry.
  std::string FindFile(std::string Path, std::string File);

  // True when `Path` names a file that can be opened for reading. Never throws.
  bool FileExist(const std::string& Path);

  // The root ("D:\") of the first CD-ROM drive in drive-letter order, or "".
  std::string GetFirstCdRomDriveLetter();

 private:
  // What one folder's listing tells the search.
  struct FolderContent {
    // Sub-folders in listing order; false: one that leads elsewhere (a link,
    // a mount point), passed over.
    std::vector<std::pair<std::string, bool>> sub_folders;
    bool holds_file = false;
    bool run_folder = false;  // it holds a run's lock file
    bool window_closed = false;
  };
  // The phases of FindFile for the folder `folder` (ends in "\"): its
  // listing, or null when it may not be listed (logged); the listing read
  // whole; the sub-folders searched in turn (false once the search stopped).
  std::unique_ptr<DirListing> OpenFolder(const std::string& folder);
  FolderContent ReadFolder(DirListing& listing, const std::string& folder,
                           const std::string& file);
  bool SearchSubFolders(const std::string& folder, const FolderContent& content,
                        const std::string& file);
  // Records `folder` (ends in "\") at index ContaCartelle.
  void Record(const std::string& folder);
  // True once the window that was open when the check began has been closed.
  bool WindowClosed();

  Installations& found_;
  StageAnimation& animation_;
  Log& log_;
  Toolkit& toolkit_;
  Files& files_;
  Drives& drives_;
  Process& process_;
  // The profile's "QDtemp" folder with its final "\".
  std::string own_temp_base_;
  // The folder of every profile (the parent of this one's, with its "\").
  std::string profiles_;
  // Whether `folder` is the folder of run folders of a profile in profiles_.
  bool IsRunFolderBase(const std::string& folder) const;
  bool window_was_loaded_ = false;
  bool stopped_ = false;
};

}  // namespace qd
