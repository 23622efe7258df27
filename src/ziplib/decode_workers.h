// Decoding of entries on worker threads, several at a time, while the
// calling thread makes the callbacks. Each job decodes one entry to a
// temporary file (or only checks it) and names the file once its CRC matched.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_system.h"
#include "ziplib/unzip_records.h"

namespace qd::ziplib {

// Decoding of one entry, handed to a worker and finished on the calling thread.
struct Job {
  const ArchiveEntry* entry = nullptr;
  std::optional<ZipCrypto> crypto;
  std::shared_ptr<OutputFolder> folder;  // null when only testing
  std::string final_name;
  std::string display;  // the entry's path for messages (UTF-8)
  std::string target_key;
  uint32_t mode = 0;
  int64_t mtime = 0;
  bool convert = false;
  // Where the file's bytes go too, as they are written (null: nowhere), and
  // the file's path under the destination as given to it.
  const UnzipWrittenFiles* written = nullptr;
  std::string written_path;
  // Results, written by the worker.
  DecodeResult result;
  bool done = false;
};

// Decodes the job's entry where it is called; the result goes into the job.
void DecodeJob(ArchiveInput& input, Job* job, DecodeBuffers* buffers,
               const std::atomic<bool>* stop);

// Decoding threads, as many as the request asks for (0: decoding on the
// calling thread). Jobs are taken in the order they were handed in; each
// waits for its result in that order too.
class WorkerPool {
 public:
  WorkerPool(ArchiveInput& input, int threads) : input_(input) {
    for (int i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (...) {
        break;  // fewer threads, or decoding on the calling thread
      }
    }
    if (threads_.empty()) inline_buffers_ = std::make_unique<DecodeBuffers>();
  }

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Submit(Job* job) {
    if (threads_.empty()) {
      DecodeJob(input_, job, inline_buffers_.get(), &stop_);
      job->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    work_ready_.notify_one();
  }

  void Wait(Job* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [job] { return job->done; });
  }

  // True once the job has finished (as seen by the calling thread).
  bool Finished(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    return job->done;
  }

 private:
  void Run() {
    DecodeBuffers buffers;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      DecodeJob(input_, job, &buffers, &stop_);
      lock.lock();
      job->done = true;
      job_done_.notify_all();
    }
  }

  ArchiveInput& input_;
  std::vector<std::thread> threads_;
  std::unique_ptr<DecodeBuffers> inline_buffers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Job*> queue_;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace qd::ziplib
