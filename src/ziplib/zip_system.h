// What the unzip library asks of the operating system: reading the archive,
// creating folders and files under the destination without ever following a
// link, the system code page. One implementation per platform
// (zip_system_posix.cpp, zip_system_win32.cpp). Paths given here are native
// paths in the system code page; names under the destination are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ziplib/zip_archive.h"

namespace qd::ziplib {

// Opens the archive for reading; null with `error` set when it cannot.
std::unique_ptr<ArchiveInput> OpenArchiveFile(const std::string& native_path, std::string* error);

enum class NodeKind { kMissing, kFile, kFolder, kLink, kOther };

struct NodeInfo {
  NodeKind kind = NodeKind::kMissing;
  int64_t mtime = 0;  // seconds since 1970, UTC
};

// A new file being written in a folder. It has no final name until Commit;
// destroyed without Commit, it disappears.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual bool Write(const void* data, size_t length, std::string* error) = 0;
  // Sets the modification time (when not 0) after the last write.
  virtual bool Finish(int64_t mtime, std::string* error) = 0;
  // Gives the finished file its name in its folder, replacing a file there.
  virtual bool Commit(const std::string& name, std::string* error) = 0;
  // After Finish, where the file has no name yet: a handle that reads it,
  // the one for writing closed, valid until Commit. -1 where the file was
  // written under a name, or the system has no such handle.
  virtual intptr_t ReadOnlyUnnamed() { return -1; }
};

// A folder under the destination, opened without following links.
class OutputFolder {
 public:
  virtual ~OutputFolder() = default;
  // What stands at `name` in this folder; links are reported, not followed.
  virtual NodeInfo Stat(const std::string& name) = 0;
  // Starts a new file in this folder, nameless or under a unique temporary
  // name. `mode` holds Unix permission bits to apply (0: the default). The
  // folder must outlive the file.
  virtual std::unique_ptr<OutputFile> NewFile(uint32_t mode, std::string* error) = 0;
};

// The destination folder.
class OutputRoot {
 public:
  virtual ~OutputRoot() = default;
  // Opens the folder reached by `parts` under the destination, creating the
  // missing ones when `create` is set. Fails (with `unsafe` set) when a
  // component is a link, a junction or not a folder.
  virtual std::shared_ptr<OutputFolder> OpenFolder(const std::vector<std::string>& parts,
                                                   bool create, bool* unsafe,
                                                   std::string* error) = 0;
  // Bytes free for writing at the destination; UINT64_MAX when unknown.
  virtual uint64_t FreeSpace() = 0;
};

// Whether new files may be created without a name until committed, where the
// system offers it (on by default). Tests turn it off to cover the named way.
void AllowNamelessFiles(bool allow);

// Opens (and creates when missing) the destination folder.
std::unique_ptr<OutputRoot> OpenOutputRoot(const std::string& native_path, std::string* error);

// The system's single-byte code page: UTF-8 on POSIX, the ANSI code page on
// Windows. Characters that it cannot hold become "?".
std::string Utf8ToSystem(const std::string& utf8);
std::string SystemToUtf8(const std::string& text);
// A message in the system's code page. On Windows a character the code page
// cannot hold is written as its code in angle brackets ("<U+2028>") and a
// byte of no well-formed UTF-8 character as its value ("<FF>"): the forms
// the caller's run log gives them on POSIX, where the message stays UTF-8
// as it is and the log escapes it.
std::string Utf8ToSystemMessage(const std::string& utf8);

}  // namespace qd::ziplib
