/*
 * Reads, locks, lists and renames files inside the office folder, whose path OfficeFolder builds
 * once from the database folder. EntryAt is the single place that inspects a name. It reports a
 * read error as kOther, so nothing at an unusual name is ever read. ReadSignature, PrivateBytes
 * and RemovePrivateFiles swallow RunError. Publish lets RunError through, after removing only the
 * signature it was writing itself.
 */
#include "update/office_folder.h"

#include <string_view>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/package_signature.h"
#include "update/shared_folders.h"

namespace qd {
namespace {

// True for a name PrivateName gives, finished or still being written.
bool IsPrivateName(const std::string& name) {
  // The dot makes the published name, exactly kPackageFile, too short to match. The prefix is
  // compared ignoring case, and the name must also contain kSuffissoTemporaneo somewhere in it.
  const std::string prefix = std::string(kPackageFile) + ".";
  return name.size() > prefix.size() &&
         EqualsIgnoreCase(std::string_view(name).substr(0, prefix.size()), prefix) &&
         name.find(kSuffissoTemporaneo) != std::string::npos;
}

}  // namespace

int OfficeStallMs(Process& process) {
  const std::string text = process.Environment(kOfficeStallVariable);
  // At most nine digits keep std::stoi inside int range, so it cannot throw here. For example,
  // "5000" gives 5000, "60000" is capped to 30000, and "", "-1" or "5s" fall back to 30000.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return kDefaultOfficeStallMs;
  const int ms = std::stoi(text);
  return ms < kDefaultOfficeStallMs ? ms : kDefaultOfficeStallMs;
}

OfficeFolder::OfficeFolder(Files& files, const std::string& path_db)
    : files_(files), folder_(WithBackslash(path_db) + kCartellaUfficio) {}

std::string OfficeFolder::Signature() const { return Package() + kSuffissoFirma; }

std::optional<std::string> OfficeFolder::Ready() {
  try {
    std::optional<uint32_t> attributes = files_.Attributes(folder_);
    // A missing folder is made and its attributes read again. A CreateFolder failure is a RunError
    // and becomes the returned reason.
    if (!attributes) {
      files_.CreateFolder(folder_);
      attributes = files_.Attributes(folder_);
    }
    // A reparse point is refused even when it is also a directory, so a link standing in for the
    // folder is never used.
    if (!attributes || (*attributes & kAttrReparsePoint) || !(*attributes & kAttrDirectory))
      return "al suo posto non c'è una cartella";
  } catch (const RunError& error) {
    return error.Describe();
  }
  return std::nullopt;
}

OfficeEntry OfficeFolder::EntryAt(const std::string& path) {
  std::optional<uint32_t> attributes;
  try {
    attributes = files_.Attributes(path);
  } catch (const RunError&) {
    // An entry whose attributes cannot be read counts as kOther, so callers leave it alone instead
    // of failing.
    return OfficeEntry::kOther;
  }
  if (!attributes) return OfficeEntry::kMissing;
  if (*attributes & (kAttrDirectory | kAttrReparsePoint)) return OfficeEntry::kOther;
  return OfficeEntry::kFile;
}

std::optional<std::string> OfficeFolder::ReadSignature(size_t max_bytes) {
  if (EntryAt(Signature()) != OfficeEntry::kFile) return std::nullopt;
  try {
    // Read without blocking, and only from an ordinary file.
    std::string bytes = files_.ReadPart(Signature(), 0, max_bytes + 1);
    if (bytes.size() > max_bytes) return std::nullopt;
    return bytes;
  } catch (const RunError&) {
    return std::nullopt;
  }
}

std::unique_ptr<FileLock> OfficeFolder::TryLockDownload() {
  return files_.Lock(JoinPath(folder_, kFileBloccoScarico), 0);
}

std::string OfficeFolder::PrivateName() const { return TempNameFor(Package()); }

uint64_t OfficeFolder::PrivateBytes() {
  uint64_t total = 0;
  try {
    // Names are gathered first and sized after the listing ends. A file gone by then counts as 0,
    // and a failure partway returns the sum so far.
    std::vector<std::string> names;
    auto listing = files_.List(JoinPath(folder_, "*"), kAttrHidden | kAttrSystem);
    DirEntry entry;
    while (listing->Next(entry))
      if (!(entry.attributes & (kAttrDirectory | kAttrReparsePoint)) && IsPrivateName(entry.name))
        names.push_back(entry.name);
    for (const std::string& name : names)
      total += files_.FileSize(JoinPath(folder_, name)).value_or(0);
  } catch (const RunError&) {
    return total;
  }
  return total;
}

void OfficeFolder::RemovePrivateFiles() {
  try {
    std::vector<std::string> names;
    auto listing = files_.List(JoinPath(folder_, "*"), kAttrHidden | kAttrSystem);
    DirEntry entry;
    // Each delete below is tried on its own, so one file still held open does not keep the rest
    // from going. A listing failure ends the call quietly.
    while (listing->Next(entry))
      if (!(entry.attributes & kAttrDirectory) && IsPrivateName(entry.name))
        names.push_back(entry.name);
    for (const std::string& name : names) {
      try {
        files_.Delete(JoinPath(folder_, name));
      } catch (const RunError&) {
        // One still open elsewhere goes with a later downloader.
      }
    }
  } catch (const RunError&) {
  }
}

void OfficeFolder::Publish(const std::string& private_package, const std::string& signature) {
  const std::string previous_signature = PreviousPackage() + kSuffissoFirma;
  // Only a plain file at the package name is rotated: it moves to the previous name, and so does
  // its signature when one is a plain file.
  if (PackageEntry() == OfficeEntry::kFile) {
    files_.Rename(Package(), PreviousPackage());
    if (EntryAt(Signature()) == OfficeEntry::kFile) {
      files_.Rename(Signature(), previous_signature);
    } else if (EntryAt(previous_signature) == OfficeEntry::kFile) {
      // The previous package's signature is no longer the one beside it.
      files_.Delete(previous_signature);
    }
  }
  // From here a failure leaves the new package without its signature. The catch only removes the
  // partly written private signature, then rethrows the same error.
  files_.Rename(private_package, Package());
  const std::string private_signature = TempNameFor(Signature());
  try {
    files_.WriteAll(private_signature, signature);
    files_.Rename(private_signature, Signature());
  } catch (const RunError&) {
    try {
      files_.Delete(private_signature);
    } catch (const RunError&) {
    }
    throw;
  }
}

}  // namespace qd
