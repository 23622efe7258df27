// The locks of the installation and database folders while this run holds
// them, as one value: the folder wait gives it, the download carries it to
// the installation, and the folders are let go when it ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "update/shared_folders.h"

namespace qd {

// Move-only. A lease that was moved from, or made empty, holds nothing.
class FolderLease {
 public:
  FolderLease() = default;
  FolderLease(FolderLocks locks, std::vector<std::string> folders)
      : locks_(std::move(locks)), folders_(std::move(folders)) {}
  FolderLease(FolderLease&& other) noexcept
      : locks_(std::move(other.locks_)), folders_(std::exchange(other.folders_, {})) {}
  FolderLease& operator=(FolderLease&& other) noexcept {
    if (this != &other) {
      Release();
      locks_ = std::move(other.locks_);
      folders_ = std::exchange(other.folders_, {});
    }
    return *this;
  }
  FolderLease(const FolderLease&) = delete;
  FolderLease& operator=(const FolderLease&) = delete;
  ~FolderLease() { Release(); }

  // The folders whose locks it holds, as they were asked for; none when it
  // holds nothing.
  const std::vector<std::string>& Folders() const { return folders_; }
  // True when it holds the locks of exactly `folders`, in that order.
  bool Holds(const std::vector<std::string>& folders) const {
    return !folders_.empty() && folders_ == folders;
  }
  // Lets the folders go now.
  void Release() {
    locks_.ReleaseAll();
    folders_.clear();
  }

 private:
  FolderLocks locks_;
  std::vector<std::string> folders_;
};

}  // namespace qd
