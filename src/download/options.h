#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "download/result.h"
#include "download/stop_event.h"

namespace download {

using ResultCallback = std::function<void(Result)>;
// (total, received): total is the file size, -1 when the server did not give one.
using ProgressCallback = std::function<void(int64_t total, int64_t received)>;
using SpeedCallback = std::function<void(int64_t bytes_per_second)>;
// One diagnostic line, with its final "\n".
using VerboseCallback = std::function<void(const std::string&)>;

inline constexpr int32_t kSlicePolicyAuto = 0;
inline constexpr int32_t kSlicePolicyFixedSize = 1;
inline constexpr int32_t kSlicePolicyFixedCount = 2;

inline constexpr int32_t kHashPolicyAlways = 0;
inline constexpr int32_t kHashPolicyUnknownSizeOnly = 1;

inline constexpr int32_t kHashTypeMd5 = 0;
inline constexpr int32_t kHashTypeCrc32 = 1;
inline constexpr int32_t kHashTypeSha1 = 2;
inline constexpr int32_t kHashTypeSha256 = 3;

// The settings of one download. `Downloader` keeps one copy that its setters change; each run
// works on its own copy taken by `start`, so nothing here changes while a run reads it. The
// callbacks are called on worker threads (never on the thread that called `start`).
struct Options {
  bool check_redirect_url = true;
  bool use_content_md5 = false;
  bool fetch_info_by_head = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20 * 1024 * 1024;  // shared by the running slices, 512 KiB at most each
  int32_t max_speed = -1;
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_expired_time = -1;
  int32_t fetch_file_info_retry_times = 1;
  int32_t network_conn_timeout = 3000;  // milliseconds
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = kSlicePolicyAuto;
  int64_t slice_policy_value = 0;
  int32_t hash_policy = kHashPolicyAlways;
  int32_t hash_type = kHashTypeMd5;
  std::string hash_value;

  ResultCallback result_callback;
  ProgressCallback progress_callback;
  SpeedCallback speed_callback;
  VerboseCallback verbose_callback;

  // Set to stop the run and release its reporting workers. Each run gets a fresh one from `start`.
  std::shared_ptr<StopEvent> stop_event = std::make_shared<StopEvent>();
  // A second stop flag owned by the caller, who keeps it alive while a run may read it.
  const StopEvent* external_stop_event = nullptr;

  std::string url;                             // UTF-8, set by `start`
  std::string target_file_path;                // absolute Windows-form path, set by `start`
  std::map<std::string, std::string> headers;  // sent on every request as "name: value"
  std::string proxy;                           // libcurl proxy string; empty: none
  int32_t slice_save_policy = 0;

  // Whether the run's stop event or the external one is set.
  bool StopRequested() const {
    return (stop_event && stop_event->IsSet()) ||
           (external_stop_event != nullptr && external_stop_event->IsSet());
  }
};

}  // namespace download
