// mUnzip: the only place that talks to the unzip library (vbuzip10). It turns
// one listing or extraction request of a cUnzip into the library's records,
// makes the single library call and routes the library's callbacks, made
// synchronously inside that call, back to the extractor that started it.
//
// Single-threaded and not re-entrant: the running extractor and the password
// state are module-wide, so one request runs at a time in the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_records.h"

namespace qd {

class cUnzip;

// Base name of the unzip library; the platform adds its extension.
inline constexpr const char* kUnzipLibraryName = "vbuzip10";
// Appended to the executable's name to form the source of the bridge's errors.
inline constexpr const char* kUnzipErrorSource = ".VBUnzip";
// The answer to an overwrite question that no handler changed.
inline constexpr int32_t kOverwriteResponseDefault = kOverwriteDefault;
// A name list has 1024 slots and the one after the last name must exist.
inline constexpr int32_t kMaxUnzipNames = kUnzipNameListSlots - 1;
// The library's password buffer; the bridge writes at most 254 bytes of it.
inline constexpr size_t kPasswordBufferSize = 256;
inline constexpr size_t kMaxPasswordBytes = 254;

// A date and a time of day, as the entry list carries them. The default is
// the zero date, 30 December 1899 00:00:00.
struct UnzipDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
  friend bool operator==(const UnzipDateTime&, const UnzipDateTime&) = default;
};

// The date of `year`, `month`, `day` plus the time `hour`:`minute`:`second`,
// by the date-serial rules: a value outside its range carries into the next
// unit (month 13 is January of the next year, day 0 the last day of the month
// before, minute 60 the next hour, hour 24 the next day; negative values
// count back). Years 0 to 29 mean 2000 to 2029, 30 to 99 mean 1930 to 1999.
// Throws RunError kErrInvalidCall when the result falls outside the years
// 100 to 9999.
UnzipDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);

// One file an extraction writes, its bytes handed over as the library
// writes them (cUnzip::Written). Used from one of the library's decoding
// threads at a time.
class WrittenFile {
 public:
  virtual ~WrittenFile() = default;
  // The file's next bytes. False when they cannot be taken: the library then
  // fails the file.
  virtual bool Put(const uint8_t* data, size_t length) = 0;
  // The file was written whole and matched its CRC-32, and had no name yet
  // (no other process could open it): `handle` reads it, until Named
  // returns (duplicate it to keep it). Only where the library and the
  // system give such a file; before Named.
  virtual void Unnamed(intptr_t /*handle*/) {}
  // The file was written whole, matched its CRC-32 and was given its name.
  // Never called for a file that failed.
  virtual void Named() = 0;
};

// Where the files an extraction writes are handed over. Begin is called from
// the library's decoding threads, several files at a time.
class WrittenFiles {
 public:
  virtual ~WrittenFiles() = default;
  // A file about to be written at `path`, under the destination folder ("\"
  // between its parts). Null when its bytes are not wanted.
  virtual std::unique_ptr<WrittenFile> Begin(const std::string& path) = 0;
};

// The extractor's options record: the library's UnzipOptions with its two
// texts held as the core's strings (drive-form paths). The text addresses
// inside `fields` stay null here; the bridge fills them for the call only.
struct UnzipOptionsRecord {
  UnzipOptions fields{};
  std::string archive_path;
  std::string destination_folder;
};

// What the bridge needs from the system: where the library lives and how to
// load it, how paths and texts reach it. One object serves every extractor
// of the program and must outlive them. The library is loaded on first use
// and stays loaded while this object lives; a failed load is tried again on
// the next use.
class UnzipEnvironment {
 public:
  UnzipEnvironment(Files& files, Process& process, LibraryLoader& loader, CodePage& code_page)
      : files_(files), process_(process), loader_(loader), code_page_(code_page) {}
  UnzipEnvironment(const UnzipEnvironment&) = delete;
  UnzipEnvironment& operator=(const UnzipEnvironment&) = delete;

  Files& GetFiles() { return files_; }
  Process& GetProcess() { return process_; }
  LibraryLoader& GetLoader() { return loader_; }
  // Texts crossing into the library's C interface travel in this code page.
  CodePage& GetCodePage() { return code_page_; }

  // The library file in the program's own folder, drive form.
  std::string LibraryPath();
  // The entry points; load the library when it is not loaded yet. Throw
  // RunError kErrDllLoad (no library) or kErrEntryPoint (no such export).
  WizSingleEntryUnzipFunction* SingleEntryUnzip();
  UzpVersion2Function* Version2();
  // The entry point that also hands over the bytes written; null when the
  // library has none (it is this program's own library's). Throws RunError
  // kErrDllLoad when there is no library.
  WizSingleEntryUnzipWrittenFunction* SingleEntryUnzipWritten();

 private:
  DynamicLibrary& Library();

  Files& files_;
  Process& process_;
  LibraryLoader& loader_;
  CodePage& code_page_;
  std::unique_ptr<DynamicLibrary> library_;
};

// Module-wide state. ActiveUnzip designates the extractor whose request runs
// (after a normal return, the last one; cleared when a request fails with an
// error). PasswordRefused is set the first time a request gets no password.
cUnzip* ActiveUnzip();
bool PasswordRefused();

// One listing or extraction. `options` is the extractor's record, updated
// from the library's copy after the call. Names are indexed from 1: name i is
// element i-1; only names 1 to count are read. Returns the library's result
// code unchanged. Every error that stops the request (library missing, entry
// point missing, more than 1023 names, a path that cannot be resolved, a
// request started while another runs, ...) is raised again as RunError with
// its number and description and the source <executable name> + ".VBUnzip";
// ActiveUnzip is then cleared.
int32_t RunUnzipRequest(cUnzip& extractor, UnzipOptionsRecord& options, int32_t include_count,
                        const std::vector<std::string>& include_names, int32_t exclude_count,
                        const std::vector<std::string>& exclude_names);

// Replaces every `from` in `text` by `to`, in place. Returns 1 plus the
// 1-based position of the last character replaced, or 1 when none was.
int32_t ReplaceSeparators(std::string& text, char from, char to);

// Splits an entry path: cut at the first NUL, "/" turned into "\", then the
// part after the last separator stays in `path` and the part before it goes
// to `folder` (which is left alone when there is no separator). "a/b/c.txt"
// gives "c.txt" and "a\b"; "dir/" gives "" and "dir"; "/x" gives "x" and "".
void SplitEntryPath(std::string& path, std::string& folder);

// The library's callbacks. They route to ActiveUnzip and never let an error
// reach the library: an error in one step skips that step only.
int32_t TextCallback(const char* text, uint32_t length);
int32_t ServiceCallback(const char* text, uint32_t length);
int32_t OverwriteCallback(const char* name);
int32_t PasswordCallback(char* buffer, int32_t size, const char* prompt, const char* name);
void EntryCallback(uint32_t compressed_size, uint32_t size, int32_t ratio, int32_t month,
                   int32_t day, int32_t year, int32_t hour, int32_t minute, int32_t c,
                   const char* path, const char* method, uint32_t crc, int32_t flags);

}  // namespace qd
