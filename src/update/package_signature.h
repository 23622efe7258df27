// The check of a downloaded package against the update key the program was
// built with: the package is hashed as it streams in, then the detached
// signature is fetched from the package's address + ".sig" and checked,
// before anything opens the package file.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/signatures.h"
#include "run/run_state.h"

namespace qd {

inline constexpr char kSuffissoFirma[] = ".sig";
// A DER P-256 signature is at most 72 bytes; anything past this is not one,
// and its transfer is cut off here.
inline constexpr size_t kMaxSignatureFile = 1024;

// Feeds a signature check on a thread of its own while the package is being
// written. Pieces are queued, a few at most, so the writer rarely waits for
// the hash when either thread is briefly held up by the other work of a busy
// machine. Pass and Wait are called from one thread (the writer's); the
// check itself is only touched by the hashing thread until Wait returns.
class BackgroundCheck {
 public:
  explicit BackgroundCheck(SignatureCheck& check);
  ~BackgroundCheck();
  BackgroundCheck(const BackgroundCheck&) = delete;
  BackgroundCheck& operator=(const BackgroundCheck&) = delete;

  // Queues `piece` to be hashed and returns an empty buffer for the next one
  // (a hashed piece's, its capacity kept); waits while the queue is full.
  // Rethrows what hashing an earlier piece threw.
  std::string Pass(std::string piece);
  // Returns once every piece passed is hashed; rethrows what hashing threw.
  void Wait();

 private:
  static constexpr size_t kQueuedPieces = 4;

  size_t InFlight() const { return queued_.size() + (hashing_ ? 1 : 0); }
  void Work();

  SignatureCheck& check_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // passed and not yet hashed, oldest first
  std::vector<std::string> spare_;  // hashed, for the writer to fill again
  bool hashing_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything it uses is built
};

class PackageSignature {
 public:
  // `update_key`: the PEM public key; empty when the build carries none.
  PackageSignature(Http& http, Signatures& signatures, std::string_view update_key)
      : http_(http), signatures_(signatures), key_(update_key) {}

  // True when the build carries a key: every package must then be signed.
  bool Required() const { return !key_.empty(); }
  // The system's hashing and verifying.
  Signatures& Backend() { return signatures_; }

  // A check to feed the package's bytes as they arrive; nothing when the
  // key cannot be read.
  std::unique_ptr<SignatureCheck> Begin() { return signatures_.Begin(key_); }

  // Fetches `package_url` + ".sig" and finishes `check` with it (nothing:
  // the key could not be read). Nothing when the key signed exactly the
  // bytes fed; else the cause, as an Italian phrase for the log. Never
  // throws for what the server sends or for a transfer that fails. The
  // transfer stops as soon as `exit` is requested (the caller tells that
  // from a failed check). May run on a worker thread.
  std::optional<std::string> Failure(const std::string& package_url, SignatureCheck* check,
                                     const ExitRequest& exit);
  // The two halves of Failure: the signature file fetched into `signature`
  // (nothing, or the cause), and `check` finished with it (nothing when the
  // key signed exactly the bytes fed, or the cause).
  std::optional<std::string> Fetch(const std::string& package_url, std::string& signature,
                                   const ExitRequest& exit);
  static std::optional<std::string> Verify(SignatureCheck* check, const std::string& signature);

 private:
  Http& http_;
  Signatures& signatures_;
  std::string key_;
};

}  // namespace qd
