#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/options.h"
#include "download/result.h"
#include "download/task_pool.h"

namespace download {

class EntryHandler;

// Downloads one URL into one target file at a time: several byte ranges at once over one libcurl
// multi handle, with an index file beside the target so that an interrupted download resumes.
//
//   download::Downloader downloader;
//   downloader.set_thread_num(8);
//   auto future = downloader.start(url, "C:\\Temp\\Pelorin.7z", on_result, on_progress, {});
//   download::Result result = future.get();
//
// Files of a download with target T: T + ".temp" (the data while it arrives, renamed to T at the
// end) and T + ".dlindex" (progress, deleted after the rename). Paths are Windows-form and go
// through the current machine.
//
// Threads: every method may be called from any thread. Results and callbacks arrive on worker
// threads, never from inside start(). Options set while a run is active apply to the next run.
// Destruction stops the active run and waits for every worker, so a downloader must not be
// destroyed from inside one of its own callbacks.
class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts downloading `url` into `target_file_path` (UTF-8; '/' or '\' separators; relative
  // paths are made absolute against the current directory). Never blocks on the network. The
  // future (and the result callback, once) receives ALREADY_DOWNLOADING while a run is active,
  // INVALID_URL for an empty URL, INVALID_TARGET_FILE_PATH for a path without an acceptable file
  // name, and otherwise the result of the run.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultCallback result_callback = nullptr,
                                   ProgressCallback progress_callback = nullptr,
                                   SpeedCallback speed_callback = nullptr);
  // Stops the active run: it ends in CANCELED (unless it had already succeeded) and leaves the
  // temporary and index files for a later start.
  void stop();
  // Holds all transfer activity of a run that is downloading; resume() continues it.
  void pause();
  void resume();

  // Setters. Refused values leave the option as it was and return the matching INVALID_ result;
  // accepted ones return SUCCESSED.
  Result set_thread_num(int32_t value);                    // 1 to 100
  Result set_hash_policy(int32_t value);                   // 0 or 1
  Result set_slice_policy(int32_t policy, int64_t value);  // 0, 1 (value > 0), 2 (value > 0)
  Result set_network_conn_timeout(int32_t milliseconds);   // > 0
  Result set_fetch_file_info_retry_times(int32_t value);   // >= 0
  void set_check_redirect_url(bool value);
  void set_use_content_md5(bool value);
  void set_fetch_info_by_head(bool value);
  void set_disk_cache_size(int32_t bytes);                                 // 0 or less: no cache
  void set_max_speed(int32_t bytes_per_second);                            // -1: none
  void set_min_speed(int32_t bytes_per_second, int32_t duration_seconds);  // -1: none
  void set_tmp_file_expired_time(int32_t seconds);                         // negative: never
  void set_slice_max_failed_times(int32_t value);
  void set_hash(int32_t hash_type,
                const std::string& hex);  // type 0 MD5, 1 CRC32, 2 SHA-1, 3 SHA-256
  void set_verbose_callback(VerboseCallback callback);
  // The caller keeps `event` alive while a run may read it; null removes it.
  void set_external_stop_event(const StopEvent* event);
  void set_headers(std::map<std::string, std::string> headers);
  void set_proxy(const std::string& proxy);
  void set_slice_save_policy(int32_t value);

  // A copy of the options the next run will use.
  Options options() const;
  // Why the latest run failed on the wire (a transfer error or a refused HTTP status), once its
  // future is ready; empty when it met no such failure or when no run was started.
  FailureCause last_failure_cause() const;

 private:
  std::shared_future<Result> Immediate(Result result, ResultCallback callback);

  mutable std::mutex mutex_;  // guards options_, entry_handler_ and last_run_
  Options options_;
  std::shared_ptr<EntryHandler> entry_handler_;
  std::shared_future<Result> last_run_;
  TaskPool pool_;
};

}  // namespace download
