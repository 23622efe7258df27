#include "update/shared_folders.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "platform/run_error.h"
#include "platform/text.h"
#include "update/clean_up.h"

namespace qd {
namespace {

// How long each try waits for a folder's lock before all are let go and
// tried again: also how soon a stop is seen.
constexpr int kTryMs = 100;

// Twelve hex digits drawn once per process.
const std::string& RunToken() {
  static const std::string token = [] {
    std::random_device device;
    uint64_t value = (uint64_t{device()} << 32) ^ device();
    value ^= static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 12; ++i, value >>= 4) text += kHex[value & 0xF];
    return text;
  }();
  return token;
}

bool EndsWithIgnoreCase(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

}  // namespace

int LockWaitMs(Process& process, int default_ms) {
  const std::string text = process.Environment(kLockWaitVariable);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 9)
    return default_ms;
  return std::stoi(text);
}

std::string TempNameFor(const std::string& target) {
  static unsigned counter = 0;
  return target + "." + RunToken() + std::to_string(counter++) + kSuffissoTemporaneo;
}

bool IsTempName(const std::string& name) { return EndsWithIgnoreCase(name, kSuffissoTemporaneo); }

void RemoveLeftoverTemps(Files& files, Log& log, const std::string& folder) {
  std::vector<std::string> names;
  auto listing = files.List(folder + "*" + kSuffissoTemporaneo, kAttrHidden | kAttrSystem);
  DirEntry entry;
  while (listing->Next(entry))
    if (IsTempName(entry.name)) names.push_back(entry.name);
  // Not ours to insist on: one that stays waits for a later run.
  for (const std::string& name : names)
    BestEffort(log, folder + name, [&] { files.Delete(folder + name); });
}

LockWaitResult FolderLocks::TakeAll(Files& files, const std::vector<std::string>& folders,
                                    int wait_ms, const std::function<bool()>& stop,
                                    WaitingFor* waiting) {
  std::vector<std::string> distinct;
  for (const std::string& folder : folders) {
    bool seen = false;
    for (const std::string& other : distinct) seen = seen || EqualsIgnoreCase(folder, other);
    if (!seen) distinct.push_back(folder);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  LockWaitResult result;
  for (;;) {
    std::string busy;
    for (const std::string& folder : distinct) {
      // Each try waits a moment itself: a lock file its holder is just
      // letting go of (on Windows, deleted as it is closed) is no error.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto lock = files.Lock(folder + kFileBlocco,
                             static_cast<int>(std::clamp<int64_t>(left.count(), 0, kTryMs)));
      if (!lock) {
        busy = folder;
        break;
      }
      held_.push_back(std::move(lock));
    }
    if (busy.empty()) {
      if (waiting) waiting->Set({});
      return result;
    }
    held_.clear();
    result.busy = busy;
    result.waited = true;
    if (waiting) waiting->Set(busy);
    if (stop && stop()) {
      result.kind = LockWaitResult::Kind::kStopped;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.kind = LockWaitResult::Kind::kTimedOut;
      return result;
    }
  }
}

}  // namespace qd
