// What the tool asks of the file system. Paths are in Windows form
// ("C:\dir\name", "\dir" on the current drive); each backend resolves them
// and matches names without regard to case.
//
// Threads: every call blocks until its work is done, and any call may run on
// any thread, overlapping calls on the same Files object from other threads:
// a worker copies, unpacks into, hashes or locks files while the window's
// thread appends to the run log through the same object. The backends keep
// no state between calls but what the system keeps for them (the drive
// table they resolve paths with is fixed once built). A DirListing or a
// FileLock is used by one thread at a time; it may be handed to another
// thread, and a lock is released on whichever thread drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_error.h"

namespace qd {

// How long a file that another process holds open is waited for before it
// counts as held: a reader (another run comparing it with its package, a
// virus scanner) lets go within a moment, a running program does not.
// Files::Rename keeps trying this long, and so does the in-use probe.
inline constexpr std::chrono::milliseconds kBriefHoldSpan{2000};

// File attribute bits, with the values Windows gives them.
enum FileAttribute : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrReparsePoint = 0x400,
};

struct DirEntry {
  std::string name;     // the name as stored on disk, no folder
  uint32_t attributes;  // FileAttribute bits
};

// One listing with its own cursor: listings never disturb one another.
class DirListing {
 public:
  virtual ~DirListing() = default;
  // Next entry in the platform's order; false when the listing is exhausted.
  virtual bool Next(DirEntry& entry) = 0;
};

// An exclusive lock on a lock file, held as long as this object lives (and
// released by the system when the process ends, however it ends). The lock
// file is removed when the lock is released, where this user may remove it.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A file's bytes kept where no process can change them, as long as this
// object lives.
class SealedFile {
 public:
  virtual ~SealedFile() = default;
  // A path that reads the kept bytes, through Files and through a library
  // this process loads.
  virtual const std::string& Path() const = 0;
  // False once another process may have written into the kept file since it
  // was kept (only a file kept in place, Files::KeepUnnamed, can be): its
  // bytes must then be checked again before they are trusted.
  virtual bool Unchanged() const { return true; }
};

// A file written by this process into a copy of Files::Seal's kind, one
// that no other process can reach, and kept as it was once written.
// Used from one thread at a time.
class SealWriter {
 public:
  virtual ~SealWriter() = default;
  // Appends `length` bytes. Throws RunError (no room, ...).
  virtual void Write(const void* data, size_t length) = 0;
  // What was written, kept: with the permissions and the time of last write
  // that the file `like` has now (the file it stands for), as Seal gives
  // them. Called once, last. Throws RunError.
  virtual std::unique_ptr<SealedFile> Keep(const std::string& like) = 0;
};

// A file of the tool's own (a record, a partial transfer, a log) open
// through one handle for as long as this object lives: what it reads and
// writes is the file it was opened on, whatever is done to its name.
class OwnFile {
 public:
  virtual ~OwnFile() = default;
  virtual uint64_t Size() = 0;
  // Up to `max_bytes` from byte `offset` on, as Files::ReadPart.
  virtual std::string Read(uint64_t offset, size_t max_bytes) = 0;
  // Writes `bytes` at the end.
  virtual void Append(const std::string& bytes) = 0;
  // Empties the file.
  virtual void Truncate() = 0;
  // Returns once what was written is on disk.
  virtual void Flush() = 0;
  // Starts writing what was written to disk and returns at once, so that
  // a later Flush, or a flush of another file, waits for less.
  virtual void StartFlush() {}
  // True when `path` names this very file (not a link to it, nor a copy).
  virtual bool IsAt(const std::string& path) = 0;
};

// How Files::OpenOwn opens: reading an existing file, appending (the file
// created when missing), or writing anew (created when missing, emptied).
enum class OwnOpen { kRead, kAppend, kReplace };

// What Files::OpenOwn throws for an entry that is not a plain file of the
// tool's own: the caller sets it aside.
class NotOwnFile : public RunError {
 public:
  NotOwnFile(const std::string& path, const std::string& why)
      : RunError(kErrPathFileAccess, "Non è un file ordinario (" + why + "): " + path),
        why_(why) {}
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

class Files {
 public:
  virtual ~Files() = default;

  // Opens a file of the tool's own in the profile or a run folder, never
  // through a link (a symbolic link, a reparse point, a junction) and
  // never waiting on open (a named pipe, a device). The entry must be a
  // plain file with a single name (no hard link elsewhere) and, on POSIX,
  // belong to this user or to the owner of its folder. Nothing when
  // `how` is kRead and there is no entry at `path`. Throws NotOwnFile for
  // any other entry (left as it is: the caller decides), RunError when the
  // file cannot be opened.
  virtual std::unique_ptr<OwnFile> OpenOwn(const std::string& path, OwnOpen how) = 0;
  // True when this process has more rights than the owner of the folder
  // `folder` (a profile): root on POSIX in a folder of another user, an
  // elevated token on Windows. Never throws.
  virtual bool RunsAboveOwnerOf(const std::string& folder) = 0;

  // FindFirstFile-style listing of `pattern` ("C:\dir\*.*", "C:\dir\*.dat",
  // or an exact path). Ordinary files are always yielded; folders only when
  // `with_attributes` holds kAttrDirectory, hidden and system entries only
  // when it holds those bits. On a folder pattern "." and ".." come first
  // (not on a drive root). A folder that does not exist gives an empty
  // listing; one that cannot be read throws RunError.
  virtual std::unique_ptr<DirListing> List(const std::string& pattern,
                                           uint32_t with_attributes) = 0;

  // The attributes of the entry at `path`, or nothing when it does not exist.
  // Symbolic links (reparse points) carry kAttrReparsePoint.
  virtual std::optional<uint32_t> Attributes(const std::string& path) = 0;

  // True when `path` can be opened for reading as a file. Never throws.
  virtual bool CanOpenForReading(const std::string& path) = 0;

  // One folder level; the parent must exist. Throws RunError.
  virtual void CreateFolder(const std::string& path) = 0;
  // Removes an empty folder. Throws RunError.
  virtual void RemoveFolder(const std::string& path) = 0;
  // Deletes a file. Throws RunError when the platform refuses (no rights,
  // in use where the platform says so).
  virtual void Delete(const std::string& path) = 0;
  // Copies a file to the new file `to`, keeping the source's time of last
  // write; the copy is on disk when the call returns. `to` is created
  // exclusively: anything already at that name, a symbolic link included,
  // makes the copy fail (kErrFileExists), and a link there is never
  // followed. A copy that fails removes what it wrote. Throws RunError.
  virtual void Copy(const std::string& from, const std::string& to) = 0;
  // Copy without waiting for the disk: the copy is whole on disk only once
  // FlushToDisk has named it. Files copied one after the other this way and
  // flushed together cost the disk one wait rather than one each.
  virtual void CopyUnflushed(const std::string& from, const std::string& to) = 0;
  // Returns once the content of each file is on disk. Throws RunError.
  virtual void FlushToDisk(const std::vector<std::string>& paths) = 0;
  // Gives the file `from` the new name `to` as well, where the platform and
  // the volume can (a hard link: one file, whose bytes are not copied). `to`
  // is created exclusively, as Copy creates its destination. False where no
  // such name was made (on Windows, for a file held here: see Hold); never
  // throws.
  virtual bool Link(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
    return false;
  }
  // True when `a` and `b` are two names of one file (as Link makes them),
  // a link at either name never followed; false when either is missing or
  // they are two files. Never throws.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // Creates the new empty file `path`, exclusively as Copy creates its
  // destination. Throws RunError.
  virtual void CreateNew(const std::string& path) = 0;
  // Renames, replacing an existing destination; a link at the destination is
  // itself replaced, never written through. Where the platform refuses to
  // replace a file that another process has open (Windows, even for a reader
  // that shares deleting), the rename is tried again for up to
  // kBriefHoldSpan. Throws RunError.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Opens for appending (creating the file), writes `bytes`, closes. A link
  // at the name is never written through, nor anything but an ordinary file
  // (a pipe, a device) written to. Throws RunError.
  virtual void Append(const std::string& path, const std::string& bytes) = 0;
  // Whole content of a file. Throws RunError.
  virtual std::string ReadAll(const std::string& path) = 0;
  // Up to `max_bytes` of a file from byte `offset` on: fewer only where the
  // file ends, none at or past its end. Throws RunError.
  virtual std::string ReadPart(const std::string& path, uint64_t offset, size_t max_bytes) = 0;
  // Hands the whole content of a file to `take`, in order, in pieces of at
  // most kReadPiece bytes, from one buffer (the bytes are valid only during
  // the call). Throws RunError; an exception of `take` ends the reading and
  // reaches the caller.
  static constexpr size_t kReadPiece = size_t{1} << 20;
  virtual void ReadInPieces(const std::string& path,
                            const std::function<void(const char* data, size_t size)>& take) = 0;
  // Creates or truncates, writes `bytes`, flushes to disk, closes. Throws RunError.
  virtual void WriteAll(const std::string& path, const std::string& bytes) = 0;

  // Size in bytes of the file at `path`; nothing when it does not exist.
  virtual std::optional<uint64_t> FileSize(const std::string& path) = 0;
  // The time of last write of the file at `path`, in the platform's own
  // units (only ever compared for equality); nothing when it does not exist.
  virtual std::optional<uint64_t> LastWriteTime(const std::string& path) = 0;
  // Bytes this user may still write on the disk that holds the folder
  // `path`; nothing when the platform cannot tell.
  virtual std::optional<uint64_t> FreeSpace(const std::string& path) = 0;
  // A name of the disk (volume) that holds `path`, the same for every path
  // on it; nothing when the platform cannot tell.
  virtual std::optional<std::string> Volume(const std::string& path) = 0;

  // Takes the exclusive lock of the lock file `path`, creating the file when
  // it is missing: a lock file left behind by a process that ended is no
  // obstacle. While another process holds the lock, tries again for up to
  // `wait_ms` milliseconds, then gives nothing. Other machines that reach
  // the folder through a file server see the lock. A link at the name is
  // removed, never followed. A lock file made here can be opened, read and
  // written by whoever may write the folder; one that this user may not
  // write is opened for reading and locked that way. A lock file that may
  // not be opened at all (another user's, left under a narrow umask) is
  // replaced where the system can tell that no process holds it; where it
  // cannot tell, it counts as held. No file that a live process may hold is
  // ever removed, and the lock is only ever given on the file at `path`.
  // Throws RunError when the lock file cannot be created or opened.
  virtual std::unique_ptr<FileLock> Lock(const std::string& path, int wait_ms) = 0;
  // True when a live process holds the lock of the lock file `path`; false
  // when the file is missing, is no ordinary file, or nobody holds it. A
  // lock file this user may not open counts as held unless the system tells
  // that nobody holds it. Never throws.
  virtual bool LockHeld(const std::string& path) = 0;

  // The path a native library call needs (a POSIX path on POSIX, the same
  // text on Windows). Does no I/O beyond resolving names.
  virtual std::string NativePath(const std::string& path) = 0;

  // Keeps the file `path` as it is while the run uses it, where the
  // platform can: on Windows it stays open, sharing reading only, so that
  // no process may write into it, rename or delete it, until this object
  // deletes or renames it, removes its folder, or goes. Readers are never
  // in the way. Elsewhere it does nothing (what is used is checked by its
  // hash instead). Throws RunError when another process keeps the file open
  // for writing.
  virtual void Hold(const std::string& path) { (void)path; }
  // True where Hold keeps every name of the held file as it is (Windows:
  // the hold shares no deleting): a file to be held while another of its
  // names is renamed or removed must then be a copy, not a second name.
  virtual bool HoldKeepsEveryName() { return false; }
  // The bytes the file `path` holds now, kept so that nothing changes them
  // while the result lives, without holding them in memory: on Windows the
  // file itself, held (Hold); on POSIX, where any process of the user may
  // write into a file it can name, a copy in the file's folder (on its
  // volume) that has no name in any folder, and that no other process of
  // the user can reach by another way (this process's descriptors are
  // closed to them from then on). What the result's path reads is
  // therefore what was there when the copy ended, whatever is done to
  // `path` meanwhile; it is to be hashed from that path once made. Throws
  // RunError (no such file, no such copy can be made in that folder, or no
  // room for it), naming the cause.
  virtual std::unique_ptr<SealedFile> Seal(const std::string& path) {
    Hold(path);
    return std::make_unique<HeldFile>(path);
  }
  // Where Seal makes copies (POSIX): a new copy of that kind in `folder`
  // (on its volume), written through the result rather than copied from a
  // file, so that what is written is what the copy keeps. With `nameable`,
  // this process alone may give the kept copy a name later (NameSealed).
  // Null where Seal keeps the file itself. May run on a worker thread.
  // Throws RunError when no such copy can be made in that folder.
  virtual std::unique_ptr<SealWriter> NewSeal(const std::string& folder, bool nameable = false) {
    (void)folder;
    (void)nameable;
    return nullptr;
  }
  // A file this process wrote and that no other process could open yet
  // (it has no name), read through `handle` (a descriptor open for reading
  // only; the caller keeps its own): kept as it is without a copy, the
  // result reading the file itself, with its name as it gets one. From then
  // on whoever opens the file for writing (or empties it) is let through at
  // once, and the result's Unchanged turns false for good: nothing is
  // written into it while that stays true. Null where the platform or the
  // file system cannot watch the file so (the caller keeps a copy instead).
  // May run on a worker thread.
  virtual std::unique_ptr<SealedFile> KeepUnnamed(intptr_t handle) {
    (void)handle;
    return nullptr;
  }
  // True where KeepUnnamed keeps files written in `folder`.
  virtual bool KeepsUnnamed(const std::string& folder) {
    (void)folder;
    return false;
  }
  // What changes with every write into the file at `path`, whoever makes
  // it, and with another file put at that name: an answer other than an
  // earlier one says the file was written or replaced since. Nothing when
  // no file is there or the platform does not tell.
  virtual std::optional<std::string> ChangeMark(const std::string& path) {
    (void)path;
    return std::nullopt;
  }
  // Gives the sealed copy `sealed` (a nameable NewSeal's) the name `to` on
  // its volume, no byte written: from then on it is an ordinary file that
  // any process of the user may change, so it is named only once nothing
  // reads it as sealed any more. False where it cannot be (another kind of
  // seal, another volume, `to` taken).
  virtual bool NameSealed(const SealedFile& sealed, const std::string& to) {
    (void)sealed;
    (void)to;
    return false;
  }
  // Moves the file kept in place `kept` (KeepUnnamed's), named `from` since,
  // to the new name `to` on its volume, no byte written: afterwards `to` and
  // `kept` are its only ways in (its name `from` gone, no other name, this
  // process's descriptors closed to other processes), so once `kept` is
  // still Unchanged nothing can write into it but through `to`. It keeps its
  // bytes, mode and time of last write, as a copy would have them. False,
  // and no name `to`, where it cannot be done so: another kind of kept file,
  // another volume, `to` taken, `from` not that file any more, another name
  // given it (`from` may be gone then), or a folder whose new files would
  // get another group or inherited rights than the moved one has.
  virtual bool MoveKept(const SealedFile& kept, const std::string& from, const std::string& to) {
    (void)kept;
    (void)from;
    (void)to;
    return false;
  }
  // Starts writing the bytes of the file kept in place `kept` (KeepUnnamed's)
  // to disk and returns at once, so that a later FlushToDisk of the name
  // MoveKept gives it waits for less. Nothing for another kind of kept file,
  // nor where the platform has no such start.
  virtual void StartFlush(const SealedFile& kept) { (void)kept; }

 private:
  // The file itself, which Hold keeps as it is.
  class HeldFile final : public SealedFile {
   public:
    explicit HeldFile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const override { return path_; }

   private:
    std::string path_;
  };
};

// Helpers with the meaning the tool's rules give them.

// Dir(path): an existing ordinary file; folders, hidden and system files count as absent.
bool IsPlainFile(Files& files, const std::string& path);
// Dir(path, directory): something (normally a folder) exists at the path.
bool PathExists(Files& files, const std::string& path);
// Removes everything in the folder `path` but the entry named `keep`, hidden
// and system entries included. Links and mount points inside it are removed
// as entries, never entered. Throws RunError.
void EmptyFolder(Files& files, const std::string& path, const std::string& keep = {});
// EmptyFolder, then the folder itself. Throws RunError.
void RemoveTree(Files& files, const std::string& path);

// `folder` + "\" + `name`, as the tool's paths are made: one separator is
// always added, so a folder given with its final "\" keeps both.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + '\\' + name;
}
// The folder with a final "\", added only when missing.
inline std::string WithBackslash(const std::string& folder) {
  return !folder.empty() && folder.back() == '\\' ? folder : folder + '\\';
}

}  // namespace qd
