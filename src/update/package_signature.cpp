/*
 * Fetches and checks a package's detached signature, and hashes the package on a worker thread
 * while it is written. In BackgroundCheck, the writer and the hashing thread share a queue, spare
 * buffers, a busy flag and a captured failure under one mutex and condition variable.
 * PackageSignature::Failure runs Fetch, then Verify.
 */
#include "update/package_signature.h"

#include <utility>

#include "platform/run_error.h"

namespace qd {
namespace {

// Collects a small body; a body that grows past the bound aborts the transfer.
// The exit button stops it like any other transfer; a length announced
// past the bound ends it before the body.
class BoundedSink final : public HttpSink {
 public:
  struct TooLarge {};
  explicit BoundedSink(const ExitRequest& exit) : exit_(exit) {}
  void Announced(uint64_t size) override {
    // An announced length past the bound stops the transfer before any body arrives. TooLarge is
    // not a RunError, so Fetch catches it separately.
    if (size > kMaxSignatureFile) throw TooLarge{};
  }
  void Write(const char* data, size_t size) override {
    // Written as a subtraction so no sum can overflow: with 1000 bytes held, a 30-byte piece
    // exceeds the 24 left and aborts.
    if (size > kMaxSignatureFile - body.size()) throw TooLarge{};
    body.append(data, size);
  }
  bool Stopped() override { return exit_.Requested(); }
  std::string body;

 private:
  const ExitRequest& exit_;
};

}  // namespace

BackgroundCheck::BackgroundCheck(SignatureCheck& check)
    : check_(check), thread_([this] { Work(); }) {}

BackgroundCheck::~BackgroundCheck() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string BackgroundCheck::Pass(std::string piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The writer waits while four pieces are queued or hashing, unless a failure is pending.
  // std::exchange clears the failure, so it is rethrown only once.
  changed_.wait(lock, [this] { return InFlight() < kQueuedPieces || failure_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  queued_.push_back(std::move(piece));
  std::string next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
  return next;
}

void BackgroundCheck::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return InFlight() == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void BackgroundCheck::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    // After stop, pieces still queued are hashed first; the thread returns only once the queue is
    // empty.
    if (queued_.empty()) return;  // stopped with nothing queued
    std::string piece = std::move(queued_.front());
    queued_.pop_front();
    // Set before unlocking so InFlight counts the piece being hashed, and Wait cannot return while
    // Update runs.
    hashing_ = true;
    lock.unlock();
    try {
      check_.Update(piece.data(), piece.size());
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      lock.unlock();
    }
    // Clearing keeps the buffer's capacity for reuse; a piece whose hashing threw is recycled the
    // same way.
    piece.clear();
    lock.lock();
    spare_.push_back(std::move(piece));
    hashing_ = false;
    changed_.notify_all();
  }
}

std::optional<std::string> PackageSignature::Fetch(const std::string& package_url,
                                                   std::string& signature,
                                                   const ExitRequest& exit) {
  BoundedSink sink(exit);
  try {
    HttpResponse response = http_.Get(package_url + kSuffissoFirma, sink);
    if (response.status < 200 || response.status > 299)
      return "firma assente sul server (HTTP " + std::to_string(response.status) + ")";
  } catch (const BoundedSink::TooLarge&) {
    return "file della firma troppo grande (oltre " + std::to_string(kMaxSignatureFile) +
           " byte)";
  } catch (const RunError& error) {
    return "firma non scaricata (" + error.Description() + ")";
  }
  signature = std::move(sink.body);
  return std::nullopt;
}

std::optional<std::string> PackageSignature::Verify(SignatureCheck* check,
                                                    const std::string& signature) {
  if (!check) return Describe(SignatureVerdict::kUnreadableKey);
  SignatureVerdict verdict = check->Finish(signature);
  if (verdict == SignatureVerdict::kValid) return std::nullopt;
  std::string cause = Describe(verdict);
  // Only a malformed signature gets its length added to the cause.
  if (verdict == SignatureVerdict::kMalformedSignature)
    cause += " (" + std::to_string(signature.size()) + " byte)";
  return cause;
}

std::optional<std::string> PackageSignature::Failure(const std::string& package_url,
                                                     SignatureCheck* check,
                                                     const ExitRequest& exit) {
  // Tested before Fetch, so no transfer is made when the key could not be read.
  if (!check) return Describe(SignatureVerdict::kUnreadableKey);
  std::string signature;
  if (std::optional<std::string> failure = Fetch(package_url, signature, exit)) return failure;
  return Verify(check, signature);
}

}  // namespace qd
