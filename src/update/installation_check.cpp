#include "update/installation_check.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/package.h"
#include "update/run_folder.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

constexpr int kDriveTypeCdRom = kDriveCdRom;
constexpr int kIntervalloTimer = 1000;

// The folder (with its "\") that holds `folder` (with its "\"); "" for a
// drive's root.
std::string ParentOf(const std::string& folder) {
  const size_t at = folder.rfind('\\', folder.size() - 2);
  return at == std::string::npos ? std::string() : folder.substr(0, at + 1);
}

}  // namespace

bool InstallationCheck::VerificaAmbiente() {
  found_.CartelleProg.assign(1, std::string());
  found_.ElencoDischi.assign(1, std::string());
  log_.ScriviLog(kLogVerificaAmbiente);
  window_was_loaded_ = toolkit_.Loaded();
  stopped_ = false;
  own_temp_base_ = WithBackslash(JoinPath(process_.Environment("USERPROFILE"), kRunFolderBase));
  profiles_ = ParentOf(WithBackslash(process_.Environment("USERPROFILE")));

  size_t i = 0;
  const std::string own_folder = process_.ExecutableFolder();
  if (IsPlainFile(files_, JoinPath(own_folder, kMainExecutableSearched))) {
    animation_.PassoVerifica = 0;
    toolkit_.SetTimerInterval(kIntervalloTimer);
    found_.CartelleProg.resize(i + 2);
    found_.CartelleProg[i] = own_folder;
    found_.InCartellaProg = true;
    log_.ScriviLog(kLogInstallazioneTrovata + WithBackslash(own_folder));
    return found_.CartelleProg.size() > 1;
  }

  const std::vector<std::string> entries = drives_.DriveListEntries();
  if (!entries.empty()) {
    const std::string cdrom = WithBackslash(GetFirstCdRomDriveLetter());
    for (const std::string& text : entries) {
      std::string entry = WithBackslash(UCase(text));
      // The whole entry is compared, before it is shortened to its root: an
      // entry carrying a label never matches the CD-ROM root.
      if (entry != cdrom) {
        found_.ElencoDischi.resize(i + 2);
        found_.ElencoDischi[i] = entry;
        ++i;
      } else {
        log_.ScriviLog(kLogUnitaCdRomEsclusa + entry);
      }
    }
  }
  if (const std::string note = drives_.TakeListNote(); !note.empty()) log_.ScriviLog(note);

  animation_.PassoVerifica = 0;
  toolkit_.SetTimerInterval(kIntervalloTimer);
  found_.ContaCartelle = 0;
  const size_t drives = found_.ElencoDischi.size() - 1;
  for (i = 0; i < drives && !stopped_; ++i) {
    std::string& root = found_.ElencoDischi[i];
    if (root.size() > 3) root = root.substr(0, 2) + "\\";
    FindFile(root, kMainExecutableSearched);
  }
  if (found_.CartelleProg.size() > 1 || stopped_) return found_.CartelleProg.size() > 1;
  // Nothing found: which drives were searched (those passed over are
  // logged as they are).
  std::string searched;
  for (i = 0; i < drives; ++i) searched += (i > 0 ? " " : "") + found_.ElencoDischi[i];
  log_.ScriviLog(kLogNessunaInstallazione + (searched.empty() ? kNessunaUnita : searched));
  return false;
}

std::string InstallationCheck::FindFile(std::string Path, std::string File) {
  if (File.empty()) return {};
  Path = WithBackslash(Path);
  std::unique_ptr<DirListing> listing = OpenFolder(Path);
  if (!listing) {
    // A folder may be closed to listing and still open to a named file.
    if (!FileExist(Path + File)) return {};
    Record(Path);
    return Path;
  }
  const FolderContent content = ReadFolder(*listing, Path, File);
  listing.reset();
  // A run folder, of this or another profile, live or left behind.
  if (content.window_closed || content.run_folder) return {};
  if (content.holds_file) Record(Path);
  if (!SearchSubFolders(Path, content, File)) return {};
  return content.holds_file ? Path : std::string();
}

// One listing per folder, read whole before any sub-folder is entered:
// whether the folder holds the file must be known first, so that a folder
// is recorded before its sub-folders. Hidden and system entries are asked
// for only to test the file among them; they are neither yielded for nor
// entered.
bool InstallationCheck::IsRunFolderBase(const std::string& folder) const {
  const std::string profile = ParentOf(folder);
  return !profiles_.empty() && EqualsIgnoreCase(folder, profile + kRunFolderBase + "\\") &&
         EqualsIgnoreCase(ParentOf(profile), profiles_);
}

std::unique_ptr<DirListing> InstallationCheck::OpenFolder(const std::string& folder) {
  try {
    return files_.List(folder + "*.*", kAttrDirectory | kAttrHidden | kAttrSystem);
  } catch (const RunError& error) {
    // No right to read it, or a path longer than the platform takes: the
    // folder is passed over. Other failures (a device error) end the check.
    if (error.Number() != kErrPermission && error.Number() != kErrPathNotFound) throw;
    log_.ScriviLog(kLogCartellaNonLeggibile + folder);
    return nullptr;
  }
}

InstallationCheck::FolderContent InstallationCheck::ReadFolder(DirListing& listing,
                                                               const std::string& folder,
                                                               const std::string& file) {
  FolderContent content;
  DirEntry entry;
  while (listing.Next(entry)) {
    const bool listed = (entry.attributes & (kAttrHidden | kAttrSystem)) == 0;
    if (listed) {
      toolkit_.DoEvents();
      if (WindowClosed()) {
        content.window_closed = true;
        return content;
      }
    }
    if (entry.name == "." || entry.name == "..") continue;
    if ((entry.attributes & kAttrDirectory) != 0) {
      // Links and mount points lead off the drive or round in a loop; the
      // profile's run folders hold unpacked packages, not installations,
      // and so do those of every profile, whether their run lives or its
      // lock went with it.
      if (listed && !EqualsIgnoreCase(folder + entry.name + "\\", own_temp_base_) &&
          !(IsRunFolderName(entry.name) && IsRunFolderBase(folder)))
        content.sub_folders.emplace_back(std::move(entry.name),
                                         (entry.attributes & kAttrReparsePoint) == 0);
    } else if (EqualsIgnoreCase(entry.name, kFileBloccoEsecuzione)) {
      content.run_folder = true;
    } else if (!content.holds_file && EqualsIgnoreCase(entry.name, file)) {
      content.holds_file = FileExist(folder + entry.name);
    }
  }
  return content;
}

bool InstallationCheck::SearchSubFolders(const std::string& folder, const FolderContent& content,
                                         const std::string& file) {
  for (const auto& [name, enter] : content.sub_folders) {
    if (!enter) {
      log_.ScriviLog(kLogCartellaAltroFileSystem + folder + name + "\\");
      continue;
    }
    FindFile(folder + name + "\\", file);
    if (stopped_) return false;
  }
  return true;
}

bool InstallationCheck::FileExist(const std::string& Path) {
  return files_.CanOpenForReading(Path);
}

std::string InstallationCheck::GetFirstCdRomDriveLetter() {
  const std::string list = drives_.LogicalDriveStrings();
  if (list.empty()) return {};
  // Records of four characters: "X:\" and a NUL; one more NUL ends the list.
  size_t position = 0;
  while (position + 3 <= list.size()) {
    std::string root = list.substr(position, 3);
    if (drives_.DriveTypeOf(root) == kDriveTypeCdRom) return root;
    position += 4;
    if (position >= list.size() || list[position] == '\0') break;
  }
  return {};
}

void InstallationCheck::Record(const std::string& folder) {
  // Counted past the 16-bit range as well: a machine with more installations
  // than that is no reason to end the check.
  size_t index = static_cast<size_t>(found_.ContaCartelle);
  found_.CartelleProg.resize(index + 2);
  found_.CartelleProg[index] = folder;
  ++found_.ContaCartelle;
  log_.ScriviLog(kLogInstallazioneTrovata + folder);
}

bool InstallationCheck::WindowClosed() {
  if (window_was_loaded_ && !toolkit_.Loaded()) stopped_ = true;
  return stopped_;
}

}  // namespace qd
