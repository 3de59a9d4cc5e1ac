#pragma once

#include "net/curl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download/file_info.h"
#include "download/options.h"
#include "download/progress_handler.h"
#include "download/result.h"
#include "download/scoped_curl.h"
#include "download/slice_manager.h"
#include "download/speed_handler.h"
#include "net/tls_trust.h"
#include "platform/machine.h"

namespace download {

// One download run: the file-information request, resuming or planning slices, the transfer loop
// on one libcurl multi handle, and finishing. Run() executes on one worker thread and makes every
// libcurl call of the run; Stop(), Pause() and Resume() may be called from any thread and act
// only through atomic flags, the stop event and the multi handle's wake-up.
class EntryHandler {
 public:
  enum State : int32_t { kStopped = 0, kDownloading = 1, kPaused = 2 };

  // `options` carries the url, the absolute target path, the callbacks and a fresh stop event. The
  // run counts as downloading from construction, so a Stop() before Run() begins is not lost.
  explicit EntryHandler(std::shared_ptr<const Options> options);
  ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // The whole run; returns its result after the reporting workers have ended and the slices are
  // released. Call once.
  Result Run();

  void Stop();
  void Pause();
  void Resume();
  State state() const { return static_cast<State>(state_.load()); }
  // What went wrong on the wire; complete once Run() has returned. Any thread.
  FailureCause cause() const;

 private:
  Result RunSteps();
  // Takes the machine mutex of the target for the run: ALREADY_DOWNLOADING when another run (in
  // this process or another) holds it.
  Result LockTarget();
  // Whether the target already exists with the expected digest (only with a digest configured).
  bool TargetAlreadyComplete();
  bool FetchFileInfo(FileInfo* info);
  // The empty file of a zero-byte download, once an expected digest (if any) holds for it.
  Result CreateEmptyTarget(const std::string& content_md5);
  void NoteCause(FailureCause cause);
  Result Transfer();
  void ProcessFinished(CURLM* multi);
  // The next slice to start in the loop, or null.
  Slice* ChooseSlice();
  void SetMulti(CURLM* multi);
  void WakeUp();
  static int OnInfoProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const std::shared_ptr<const Options> options_;
  std::shared_ptr<const net::TlsTrust> trust_;  // run thread
  std::shared_ptr<SliceManager> manager_;       // run thread
  std::unique_ptr<ProgressHandler> progress_;   // run thread
  std::unique_ptr<SpeedHandler> speed_;         // run thread
  ScopedCurl info_curl_;                        // run thread

  std::atomic<int32_t> state_{kDownloading};
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> slices_ready_{false};
  std::unique_ptr<platform::MutexHandle> lock_;  // run thread; held while the run lasts

  mutable std::mutex cause_mutex_;  // guards cause_
  FailureCause cause_;

  std::mutex multi_mutex_;  // guards multi_ (the run thread creates and destroys it; Stop wakes it)
  CURLM* multi_ = nullptr;
  // A wake-up byte has been sent and the loop has not polled since.
  std::atomic<bool> wake_pending_{false};
};

}  // namespace download
