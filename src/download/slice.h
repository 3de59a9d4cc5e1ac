#pragma once

#include "net/curl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/result.h"

namespace download {

class SliceManager;

// One byte range of a download and its transfer. The run thread starts, stops and feeds it (the
// libcurl writer runs on that thread too); the reporting workers read capacity() and cached()
// from other threads without locking.
class Slice {
 public:
  enum State : int32_t {
    kWaiting = 0,
    kAssigned = 1,
    kDownloading = 2,
    kFailed = 3,
    kCompleted = 4,
    kEndedOpen = 5,
  };

  // `manager` owns the slice and outlives it. `end` is -1 for an open-ended slice.
  Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity);
  ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  // Bytes written to the temporary file, from begin().
  int64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Bytes received but still in the memory cache.
  int64_t cached() const { return cached_.load(std::memory_order_relaxed); }
  int64_t received() const { return capacity() + cached(); }
  int64_t cache_size() const { return cache_size_.load(std::memory_order_relaxed); }
  // The range is known and every byte of it has been received.
  bool IsComplete() const;

  State state() const { return static_cast<State>(state_.load()); }
  void set_state(State state) { state_.store(state); }
  int32_t failed_times() const { return failed_times_; }
  // State failed, one more failure counted.
  void MarkFailed();
  // Counts a failure without changing the state (an open-ended transfer that ended short).
  void CountFailure() { ++failed_times_; }
  CURL* handle() const { return curl_; }
  // Whether the latest transfer asked for part of the file and the server sent all of it (status
  // 200): the server ignores ranges, and only one whole-file transfer can work.
  bool ranges_ignored() const { return ranges_ignored_; }

  // Starts the transfer of what is left of the range on `multi`, with a memory cache of
  // `cache_size` bytes (none when 0; never more than 512 KiB, nor more than the range has left)
  // and a receive limit of `max_speed` bytes per second (none when not positive). On failure the
  // slice has no handle and no cache.
  Result Start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  // Sets the state from libcurl's result for the finished transfer; Stop() follows.
  void OnTransferDone(CURLcode code);
  // Ends the transfer (if any), then keeps or discards what was received by the save policy and
  // frees the cache. FLUSH_TMP_FILE_FAILED when kept bytes could not be written.
  Result Stop(CURLM* multi);
  // Forgets everything received (bytes that proved wrong): capacity and cache back to 0.
  void Discard();
  // Writes the cache to the temporary file (the periodic flush). False on a short write; the
  // bytes then stay in the cache.
  bool Flush();

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  size_t Write(const char* data, size_t length);
  // Writes the cache at begin + capacity; false on a short write. Requires mutex_.
  bool WriteCacheLocked();
  // Whether the response now delivering a body is the one this transfer asked for: the range
  // asked for, of a file of the planned size, or (for a slice spanning the file) the whole file.
  bool AnswerMatchesRequest();
  // Begins at 0 and ends at the end of the file (or is open-ended).
  bool IsWholeFile() const;
  // Says why an answer is refused (verbose line and the run's failure cause).
  void Reject(long status, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void FreeTransfer();

  SliceManager* const manager_;
  const int32_t index_;
  const int64_t begin_;
  const int64_t end_;

  std::mutex mutex_;  // guards cache_ contents and changes of cached_ and capacity_
  std::atomic<int64_t> capacity_;
  std::atomic<int64_t> cached_{0};
  std::atomic<int64_t> cache_size_{0};
  std::unique_ptr<char[]> cache_;

  std::atomic<int32_t> state_{kWaiting};
  int32_t failed_times_ = 0;  // run thread only

  // The transfer in flight; run thread only.
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t request_offset_ = 0;  // first byte asked for
  bool answer_checked_ = false;
  bool answer_ok_ = false;
  bool ranges_ignored_ = false;
  std::string content_range_;  // of the latest response
};

}  // namespace download
