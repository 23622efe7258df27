// Files that hand every call to real Files: a base for a test's double that
// changes or watches only a call or two.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace qd::testing {

// Every override passes its arguments unchanged to real_ and returns real_'s result as it is. A
// test's double derives from this class, overrides only the calls it changes or watches, and
// leaves the rest forwarded.
class ForwardingFiles : public Files {
 public:
  // Only a reference is kept, so the Files passed in must outlive this object, and this object
  // never destroys it.
  explicit ForwardingFiles(Files& real) : real_(real) {}
  // Objects that real_ returns, such as listings, locks and sealed files, reach the caller
  // unwrapped, so later calls on them bypass this class.
  std::unique_ptr<DirListing> List(const std::string& p, uint32_t with) override {
    return real_.List(p, with);
  }
  std::optional<uint32_t> Attributes(const std::string& p) override { return real_.Attributes(p); }
  bool CanOpenForReading(const std::string& p) override { return real_.CanOpenForReading(p); }
  void CreateFolder(const std::string& p) override { real_.CreateFolder(p); }
  void RemoveFolder(const std::string& p) override { real_.RemoveFolder(p); }
  void Delete(const std::string& p) override { real_.Delete(p); }
  void Copy(const std::string& a, const std::string& b) override { real_.Copy(a, b); }
  // Copy and CopyUnflushed are forwarded separately, so a double that watches copies has to
  // override both.
  void CopyUnflushed(const std::string& a, const std::string& b) override {
    real_.CopyUnflushed(a, b);
  }
  // The whole list of paths reaches real_ in one call, not one call for each path.
  void FlushToDisk(const std::vector<std::string>& paths) override { real_.FlushToDisk(paths); }
  void CreateNew(const std::string& p) override { real_.CreateNew(p); }
  bool Link(const std::string& a, const std::string& b) override { return real_.Link(a, b); }
  bool SameFile(const std::string& a, const std::string& b) override { return real_.SameFile(a, b); }
  void Rename(const std::string& a, const std::string& b) override { real_.Rename(a, b); }
  void Append(const std::string& p, const std::string& b) override { real_.Append(p, b); }
  std::string ReadAll(const std::string& p) override { return real_.ReadAll(p); }
  std::string ReadPart(const std::string& p, uint64_t offset, size_t size) override {
    return real_.ReadPart(p, offset, size);
  }
  // The callback goes straight to real_, so each piece reaches `take` unchanged. A double that
  // wants to alter the pieces has to wrap `take` before forwarding it.
  void ReadInPieces(const std::string& p,
                    const std::function<void(const char*, size_t)>& take) override {
    real_.ReadInPieces(p, take);
  }
  void WriteAll(const std::string& p, const std::string& b) override { real_.WriteAll(p, b); }
  std::optional<uint64_t> FileSize(const std::string& p) override { return real_.FileSize(p); }
  std::optional<uint64_t> LastWriteTime(const std::string& p) override {
    return real_.LastWriteTime(p);
  }
  std::optional<uint64_t> FreeSpace(const std::string& p) override { return real_.FreeSpace(p); }
  std::optional<std::string> Volume(const std::string& p) override { return real_.Volume(p); }
  std::unique_ptr<FileLock> Lock(const std::string& p, int wait_ms) override {
    return real_.Lock(p, wait_ms);
  }
  bool LockHeld(const std::string& p) override { return real_.LockHeld(p); }
  std::string NativePath(const std::string& p) override { return real_.NativePath(p); }
  std::unique_ptr<SealedFile> Seal(const std::string& p) override { return real_.Seal(p); }
  std::unique_ptr<SealWriter> NewSeal(const std::string& p, bool nameable) override {
    return real_.NewSeal(p, nameable);
  }
  // The raw handle is passed on as it is, with no check here.
  std::unique_ptr<SealedFile> KeepUnnamed(intptr_t handle) override {
    return real_.KeepUnnamed(handle);
  }
  bool KeepsUnnamed(const std::string& folder) override { return real_.KeepsUnnamed(folder); }
  // A SealedFile that real_ returned comes back here as the same object, so real_ receives its own
  // sealed file.
  bool NameSealed(const SealedFile& sealed, const std::string& to) override {
    return real_.NameSealed(sealed, to);
  }
  bool MoveKept(const SealedFile& kept, const std::string& from, const std::string& to) override {
    return real_.MoveKept(kept, from, to);
  }
  void StartFlush(const SealedFile& kept) override { real_.StartFlush(kept); }
  bool HoldKeepsEveryName() override { return real_.HoldKeepsEveryName(); }
  std::optional<std::string> ChangeMark(const std::string& p) override {
    return real_.ChangeMark(p);
  }
  std::unique_ptr<OwnFile> OpenOwn(const std::string& p, OwnOpen how) override {
    return real_.OpenOwn(p, how);
  }
  bool RunsAboveOwnerOf(const std::string& p) override { return real_.RunsAboveOwnerOf(p); }

 protected:
  // Protected, so a subclass can call the real files directly from inside its own overrides
  // without going through them again.
  Files& real_;
};

}  // namespace qd::testing
