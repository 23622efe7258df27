// cUnzip: the program's ZIP archive object. A client names the archive,
// may list its entries and select some, names the destination, sets options
// and extracts. All archive work is done by the unzip library through the
// bridge (m_unzip.h); this object keeps the options, collects the listing and
// turns the library's calls into events.
//
// Single-threaded. Events are raised synchronously from inside Directory and
// Unzip; a handler must not start another Directory or Unzip (the bridge
// refuses it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The extractor and the bridge call each other by design: the extractor
// starts each request through the bridge, the bridge hands the library's
// callbacks back to the extractor's events (m_unzip.cpp includes this
// header). The only include circle of the sources, allowed by name in
// tests/layering.
#include "unzip/m_unzip.h"

namespace qd {

// One listed entry.
struct ZipEntry {
  std::string name;    // file name without its folder
  std::string folder;  // "\"-separated, no trailing separator; "" at the root
  int32_t size = 0;    // the size the library reported
  int32_t ratio = 0;   // compression ratio in percent
  std::string method;  // name of the compression method
  UnzipDateTime date;  // to the minute, seconds 0
  uint32_t crc = 0;
  bool encrypted = false;
  bool selected = false;
};

class cUnzip {
 public:
  // `environment` must outlive this object.
  explicit cUnzip(UnzipEnvironment& environment) : environment_(environment) {}
  cUnzip(const cUnzip&) = delete;
  cUnzip& operator=(const cUnzip&) = delete;

  // Options, stored in the library's record as 1 or 0.
  bool ExtractOnlyNewer() const { return options_.fields.ExtractOnlyNewer != 0; }
  void ExtractOnlyNewer(bool bState) { options_.fields.ExtractOnlyNewer = bState ? 1 : 0; }
  bool SpaceToUnderScore() const { return options_.fields.SpaceToUnderScore != 0; }
  void SpaceToUnderScore(bool bState) { options_.fields.SpaceToUnderScore = bState ? 1 : 0; }
  bool PromptToOverwrite() const { return options_.fields.PromptToOverwrite != 0; }
  void PromptToOverwrite(bool bState) { options_.fields.PromptToOverwrite = bState ? 1 : 0; }
  // Stored and returned unchanged; its meaning belongs to the library.
  int32_t MessageLevel() const { return options_.fields.MessageLevel; }
  void MessageLevel(int32_t eLevel) { options_.fields.MessageLevel = eLevel; }
  bool TestZip() const { return options_.fields.TestZip != 0; }
  void TestZip(bool bState) { options_.fields.TestZip = bState ? 1 : 0; }
  bool UseFolderNames() const { return options_.fields.UseFolderNames != 0; }
  void UseFolderNames(bool bState) { options_.fields.UseFolderNames = bState ? 1 : 0; }
  bool OverwriteExisting() const { return options_.fields.OverwriteExisting != 0; }
  void OverwriteExisting(bool bState) { options_.fields.OverwriteExisting = bState ? 1 : 0; }
  bool ConvertCRToCRLF() const { return options_.fields.ConvertCRToCRLF != 0; }
  void ConvertCRToCRLF(bool bState) { options_.fields.ConvertCRToCRLF = bState ? 1 : 0; }
  bool CaseSensitiveFileNames() const { return options_.fields.CaseSensitiveFileNames != 0; }
  void CaseSensitiveFileNames(bool bState) {
    options_.fields.CaseSensitiveFileNames = bState ? 1 : 0;
  }

  // The entry list, indexed from 1 to FileCount. Every getter throws
  // RunError kErrSubscript for an index outside that range.
  int32_t FileCount() const { return static_cast<int32_t>(entries_.size()); }
  std::string Filename(int32_t lIndex) const { return Entry(lIndex).name; }
  std::string FileDirectory(int32_t lIndex) const { return Entry(lIndex).folder; }
  int32_t FileSize(int32_t lIndex) const { return Entry(lIndex).size; }
  // size x ratio / 100 in 32-bit arithmetic, truncated toward zero. Throws
  // RunError kErrOverflow when size x ratio does not fit in 32 bits.
  int32_t FilePackedSize(int32_t lIndex) const;
  int32_t FileCompressionRatio(int32_t lIndex) const { return Entry(lIndex).ratio; }
  UnzipDateTime FileDate(int32_t lIndex) const { return Entry(lIndex).date; }
  uint32_t FileCRC(int32_t lIndex) const { return Entry(lIndex).crc; }
  std::string FileCompressionMethod(int32_t lIndex) const { return Entry(lIndex).method; }
  bool FileEncrypted(int32_t lIndex) const { return Entry(lIndex).encrypted; }
  bool FileSelected(int32_t lIndex) const { return Entry(lIndex).selected; }
  void FileSelected(int32_t lIndex, bool bState) { MutableEntry(lIndex).selected = bState; }

  // Lists the archive: every entry the library reports is appended, selected.
  // The list is not emptied first (only ZipFile empties it). Returns -1 when
  // the library's result code is not 0, else 0. Errors of the bridge
  // (RunError, source "<program>.VBUnzip") pass through.
  int32_t Directory();

  // Extracts into UnzipFolder: the whole archive when nothing was listed or
  // every listed entry is selected, else the selected entries. Returns true
  // when the library's result code is not 0 (a failure), false when it is 0.
  // With ZipFile empty, or with entries listed and none selected, returns
  // false and leaves the library alone. Errors of the bridge pass through.
  bool Unzip();

  // Where Unzip hands the bytes of each file it writes too, as the library
  // writes them, when the library can (WrittenHandedOver then says true
  // after Unzip). Null, the default: nowhere. Must outlive the Unzip call.
  void Written(WrittenFiles* files) { written_ = files; }
  WrittenFiles* Written() const { return written_; }
  // True when the last Unzip handed the files' bytes over to Written.
  bool WrittenHandedOver() const { return written_handed_over_; }

  // The library's result code of the last Directory or Unzip request (0
  // before any): a kUnzip... code of unzip_codes.h.
  int32_t LastCode() const { return last_code_; }

  void UnzipFolder(const std::string& sFolder) { unzip_folder_ = sFolder; }
  const std::string& UnzipFolder() const { return unzip_folder_; }
  const std::string& ZipFile() const { return zip_file_; }
  // Stores the path and empties the entry list: the only way to empty it.
  void ZipFile(const std::string& sFIle);

  // The library's version: major, minor and patch level of its fourth version
  // group, and its beta-level text padded with blanks to 10 characters.
  // `dDate` is left as it is. A load error of the library reaches the caller
  // unchanged.
  void GetVersion(int32_t& lMajor, int32_t& lMinor, int32_t& lRevision, UnzipDateTime& dDate,
                  std::string& sExtraInfo);

  // Events. A client sets the ones it handles; the others leave the values
  // as raised: overwrite answer 100, password refused, never cancelled.
  // Cancel: raised for each service message; set bCancel to stop the request.
  std::function<void(const std::string& sMsg, bool& bCancel)> Cancel;
  // OverwritePrompt: the file asked about ("\" separators); eResponse, 100
  // when raised, goes back to the library as the answer.
  std::function<void(const std::string& sFIle, int32_t& eResponse)> OverwritePrompt;
  // PasswordRequest: supply sPassword, or set bCancel (or leave it empty) to refuse.
  std::function<void(std::string& sPassword, bool& bCancel)> PasswordRequest;
  // Progress: lCount is always 1; sMsg is a message of the library, "/" turned into "\".
  std::function<void(int32_t lCount, const std::string& sMsg)> Progress;

  // Called by the bridge only, on the extractor of the running request.
  void AddDirectoryEntry(const std::string& name, const std::string& folder,
                         const UnzipDateTime& date, int32_t size, uint32_t crc, bool encrypted,
                         int32_t ratio, const std::string& method);
  void RaiseOverwritePrompt(const std::string& name, int32_t& response);
  void RaiseProgress(const std::string& message);
  void RaiseCancel(const std::string& message, bool& cancel);
  void RaisePasswordRequest(std::string& password, bool& cancel);
  void WrittenHandedOver(bool handed_over) { written_handed_over_ = handed_over; }

  // The entry's path as the library knows it: "folder/name" with "/"
  // separators, or the name alone at the root.
  static std::string EntryLibraryName(const std::string& folder, const std::string& name);

  UnzipEnvironment& Environment() { return environment_; }
  // The options record as the library last saw it (texts in drive form).
  const UnzipOptionsRecord& Options() const { return options_; }

 private:
  const ZipEntry& Entry(int32_t lIndex) const;
  ZipEntry& MutableEntry(int32_t lIndex);

  UnzipEnvironment& environment_;
  std::string zip_file_;
  std::string unzip_folder_;
  std::vector<ZipEntry> entries_;
  UnzipOptionsRecord options_;
  int32_t last_code_ = 0;
  WrittenFiles* written_ = nullptr;
  bool written_handed_over_ = false;
};

}  // namespace qd
