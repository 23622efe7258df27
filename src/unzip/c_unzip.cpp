/*
 * Implements the archive object's listing, selection, extraction and version query on top of
 * RunUnzipRequest. Directory sends a list-only request, and the bridge calls AddDirectoryEntry
 * once per entry. Unzip builds an include list from the selected entries and sends a request with
 * the destination folder. The Raise methods forward the bridge's callbacks to whichever client
 * handlers are set. Only ZipFile empties the list, so the working order is ZipFile, Directory,
 * selection, then Unzip.
 */
#include "unzip/c_unzip.h"

#include <cstring>
#include <limits>

#include "platform/run_error.h"

namespace qd {
namespace {

// A text field of the version record: `size` bytes, the first `size`-1 of
// them blanks and then a NUL.
void FillBlanks(char* field, size_t size) {
  // Needs size of at least 1: the blanks cover size - 1 bytes and the last byte holds the NUL.
  std::memset(field, ' ', size - 1);
  field[size - 1] = '\0';
}

constexpr size_t kExtraInfoWidth = 10;

}  // namespace

const ZipEntry& cUnzip::Entry(int32_t lIndex) const {
  // Indexes are 1-based: both 0 and FileCount() + 1 throw, and a valid lIndex maps to vector slot
  // lIndex - 1.
  if (lIndex < 1 || lIndex > FileCount()) throw RunError(kErrSubscript, "Subscript out of range");
  return entries_[static_cast<size_t>(lIndex) - 1];
}

ZipEntry& cUnzip::MutableEntry(int32_t lIndex) {
  // Reuses the const overload's range check; casting away const is sound because *this is not
  // const here.
  return const_cast<ZipEntry&>(static_cast<const cUnzip&>(*this).Entry(lIndex));
}

int32_t cUnzip::FilePackedSize(int32_t lIndex) const {
  const ZipEntry& entry = Entry(lIndex);
  // The product is taken in 64 bits so the check sees its true value. Size 30000000 with ratio 80
  // gives 2400000000, which throws even though dividing by 100 would fit.
  const int64_t product = static_cast<int64_t>(entry.size) * entry.ratio;
  if (product < std::numeric_limits<int32_t>::min() ||
      product > std::numeric_limits<int32_t>::max()) {
    throw RunError(kErrOverflow, "Overflow");
  }
  // Size 1000 with ratio 45 gives 45000 / 100 = 450; a product of -150 gives -1.
  return static_cast<int32_t>(product / 100);  // truncates toward zero
}

void cUnzip::ZipFile(const std::string& sFIle) {
  zip_file_ = sFIle;
  entries_.clear();
}

int32_t cUnzip::Directory() {
  options_.archive_path = zip_file_;
  options_.destination_folder.clear();
  options_.fields.ListOnly = 1;
  last_code_ = RunUnzipRequest(*this, options_, 0, {}, 0, {});
  return last_code_ != 0 ? -1 : 0;
}

bool cUnzip::Unzip() {
  if (zip_file_.empty()) return false;

  std::vector<std::string> names;
  for (const ZipEntry& entry : entries_) {
    if (entry.selected) names.push_back(EntryLibraryName(entry.folder, entry.name));
  }
  // An empty include list asks the library for the whole archive, which is
  // what every entry selected (or nothing listed) means. Entries listed and
  // none of them selected leave nothing to extract.
  if (names.empty() && !entries_.empty()) return false;
  // When every listed entry is selected, an empty list asks for the whole archive and extracts the
  // same files.
  if (names.size() == entries_.size()) names.clear();

  options_.archive_path = zip_file_;
  options_.fields.ListOnly = 0;
  options_.destination_folder = unzip_folder_;
  last_code_ =
      RunUnzipRequest(*this, options_, static_cast<int32_t>(names.size()), names, 0, {});
  // The sense is inverted: true means the library reported failure.
  return last_code_ != 0;
}

void cUnzip::GetVersion(int32_t& lMajor, int32_t& lMinor, int32_t& lRevision,
                        UnzipDateTime& /*dDate*/, std::string& sExtraInfo) {
  UnzipVersionInfo info{};
  info.Length = sizeof(UnzipVersionInfo);
  FillBlanks(info.BetaLevel, sizeof info.BetaLevel);
  FillBlanks(info.Date, sizeof info.Date);
  FillBlanks(info.ZlibVersion, sizeof info.ZlibVersion);
  // The fields are pre-filled with blanks so any field the library leaves untouched reads as
  // blanks. Length tells the library the record's size.
  environment_.Version2()(&info);

  // strnlen stops at the first NUL or at the field's end, so an unterminated field stays bounded.
  std::string beta(info.BetaLevel, strnlen(info.BetaLevel, sizeof info.BetaLevel));
  sExtraInfo = environment_.GetCodePage().FromSingleByte(beta);
  // Pads shorter text to 10 characters; longer text is kept whole.
  if (sExtraInfo.size() < kExtraInfoWidth)
    sExtraInfo.append(kExtraInfoWidth - sExtraInfo.size(), ' ');
  lMajor = info.Version4[0];
  lMinor = info.Version4[1];
  lRevision = info.Version4[2];
}

void cUnzip::AddDirectoryEntry(const std::string& name, const std::string& folder,
                               const UnzipDateTime& date, int32_t size, uint32_t crc,
                               bool encrypted, int32_t ratio, const std::string& method) {
  // Bare folders (paths ending in a separator) have no name and are not listed.
  if (name.empty()) return;
  ZipEntry entry;
  entry.name = name;
  entry.folder = folder;
  entry.size = size;
  entry.ratio = ratio;
  entry.method = method;
  entry.date = date;
  entry.crc = crc;
  entry.encrypted = encrypted;
  // New entries start selected, so Unzip without any selection extracts everything listed.
  entry.selected = true;
  entries_.push_back(std::move(entry));
}

void cUnzip::RaiseOverwritePrompt(const std::string& name, int32_t& response) {
  if (OverwritePrompt) OverwritePrompt(name, response);
}

void cUnzip::RaiseProgress(const std::string& message) {
  if (Progress) Progress(1, message);
}

void cUnzip::RaiseCancel(const std::string& message, bool& cancel) {
  if (Cancel) Cancel(message, cancel);
}

void cUnzip::RaisePasswordRequest(std::string& password, bool& cancel) {
  if (PasswordRequest) PasswordRequest(password, cancel);
}

std::string cUnzip::EntryLibraryName(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string path = folder + "/" + name;
  // Folder "A\B" with name "c.txt" becomes "A/B/c.txt".
  ReplaceSeparators(path, '\\', '/');
  return path;
}

}  // namespace qd
