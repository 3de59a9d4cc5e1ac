/*
 * Each call to start either completes at once through Immediate or queues one task on the pool
 * that waits for the previous run's future, runs an EntryHandler and then reports its result to
 * the callback and the promise. The shared state, options_, the current handler and the last run's
 * future, is read and written under mutex_, and start copies options_ into a per-run Options
 * together with the trimmed URL, the absolute target path, the callbacks and a new stop event.
 * Setters only validate and store; stop, pause and resume forward to the latest handler. The
 * destructor stops it and joins the pool's workers.
 */
#include "download/downloader.h"

#include "net/curl.h"

#include "download/entry_handler.h"
#include "download/target_path.h"

namespace download {
namespace {

std::string TrimSpaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

Downloader::Downloader() {
  // libcurl's global setup runs once per process, however many downloaders are made.
  static std::once_flag curl_initialized;
  std::call_once(curl_initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Downloader::~Downloader() {
  // Stopping first lets the active run end early instead of the join waiting out a whole download.
  stop();
  pool_.JoinAll();
}

std::shared_future<Result> Downloader::Immediate(Result result, ResultCallback callback) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  // The callback runs before the future becomes ready, the same order a real run uses.
  pool_.Run([promise, result, callback = std::move(callback)] {
    if (callback) callback(result);
    promise->set_value(result);
  });
  return future;
}

std::shared_future<Result> Downloader::start(const std::string& url,
                                             const std::string& target_file_path,
                                             ResultCallback result_callback,
                                             ProgressCallback progress_callback,
                                             SpeedCallback speed_callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Run() marks the handler stopped when it ends, so only a run still in progress refuses a new
  // start.
  if (entry_handler_ != nullptr && entry_handler_->state() != EntryHandler::kStopped) {
    return Immediate(Result::ALREADY_DOWNLOADING, std::move(result_callback));
  }
  if (url.empty()) return Immediate(Result::INVALID_URL, std::move(result_callback));
  std::string absolute;
  // An empty directory makes the machine resolve a relative path against the process's own.
  if (!NormalizeTargetPath(target_file_path, "", &absolute)) {
    return Immediate(Result::INVALID_TARGET_FILE_PATH, std::move(result_callback));
  }

  // Copied under the lock: setters called from now on change options_ only, not this run.
  auto options = std::make_shared<Options>(options_);
  options->url = TrimSpaces(url);
  options->target_file_path = absolute;
  options->result_callback = std::move(result_callback);
  options->progress_callback = std::move(progress_callback);
  options->speed_callback = std::move(speed_callback);
  // A fresh event per run, so the stop that ended the previous run does not cancel this one.
  options->stop_event = std::make_shared<StopEvent>();
  auto handler = std::make_shared<EntryHandler>(options);

  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  // A stopped run may still be finishing (flushing caches, writing its index); the new run on the
  // same files begins only after it has ended.
  std::shared_future<Result> previous = last_run_;
  // The task holds its own references to handler and options, so replacing entry_handler_ on a
  // later start does not free them mid-run.
  pool_.Run([handler, options, promise, previous] {
    // Before any run, last_run_ is empty and valid() is false, so nothing is waited on.
    if (previous.valid()) previous.wait();
    Result result = handler->Run();
    if (options->result_callback) options->result_callback(result);
    promise->set_value(result);
  });
  // Recorded under the same lock as the check above, so a concurrent start or stop sees this run.
  entry_handler_ = std::move(handler);
  last_run_ = future;
  return future;
}

void Downloader::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry_handler_ != nullptr && entry_handler_->state() != EntryHandler::kStopped) {
    entry_handler_->Stop();
  }
}

void Downloader::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // No state check here; EntryHandler::Pause acts only once slices are ready and the run is
  // downloading.
  if (entry_handler_ != nullptr) entry_handler_->Pause();
}

void Downloader::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry_handler_ != nullptr) entry_handler_->Resume();
}

Result Downloader::set_thread_num(int32_t value) {
  // Inclusive range: 1 and 100 are accepted, 0 and 101 refused.
  if (value < 1 || value > 100) return Result::INVALID_THREAD_NUM;
  std::lock_guard<std::mutex> lock(mutex_);
  options_.thread_num = value;
  return Result::SUCCESSED;
}

Result Downloader::set_hash_policy(int32_t value) {
  if (value != kHashPolicyAlways && value != kHashPolicyUnknownSizeOnly) {
    return Result::INVALID_HASH_POLICY;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  options_.hash_policy = value;
  return Result::SUCCESSED;
}

Result Downloader::set_slice_policy(int32_t policy, int64_t value) {
  // The automatic policy ignores value; fixed size and fixed count need a positive one, so either
  // with value 0 is refused.
  bool valid = policy == kSlicePolicyAuto ||
               ((policy == kSlicePolicyFixedSize || policy == kSlicePolicyFixedCount) && value > 0);
  if (!valid) return Result::INVALID_SLICE_POLICY;
  std::lock_guard<std::mutex> lock(mutex_);
  options_.slice_policy = policy;
  options_.slice_policy_value = value;
  return Result::SUCCESSED;
}

Result Downloader::set_network_conn_timeout(int32_t milliseconds) {
  if (milliseconds <= 0) return Result::INVALID_NETWORK_CONN_TIMEOUT;
  std::lock_guard<std::mutex> lock(mutex_);
  options_.network_conn_timeout = milliseconds;
  return Result::SUCCESSED;
}

Result Downloader::set_fetch_file_info_retry_times(int32_t value) {
  if (value < 0) return Result::INVALID_FETCH_FILE_INFO_RETRY_TIMES;
  std::lock_guard<std::mutex> lock(mutex_);
  options_.fetch_file_info_retry_times = value;
  return Result::SUCCESSED;
}

void Downloader::set_check_redirect_url(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.check_redirect_url = value;
}

void Downloader::set_use_content_md5(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.use_content_md5 = value;
}

void Downloader::set_fetch_info_by_head(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.fetch_info_by_head = value;
}

void Downloader::set_disk_cache_size(int32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Negative sizes are stored as 0.
  options_.disk_cache_size = bytes < 0 ? 0 : bytes;
}

void Downloader::set_max_speed(int32_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.max_speed = bytes_per_second;
}

void Downloader::set_min_speed(int32_t bytes_per_second, int32_t duration_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.min_speed = bytes_per_second;
  options_.min_speed_duration = duration_seconds;
}

void Downloader::set_tmp_file_expired_time(int32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.tmp_file_expired_time = seconds;
}

void Downloader::set_slice_max_failed_times(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.slice_max_failed_times = value;
}

void Downloader::set_hash(int32_t hash_type, const std::string& hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.hash_type = hash_type;
  options_.hash_value = hex;
}

void Downloader::set_verbose_callback(VerboseCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.verbose_callback = std::move(callback);
}

void Downloader::set_external_stop_event(const StopEvent* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.external_stop_event = event;
}

void Downloader::set_headers(std::map<std::string, std::string> headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.headers = std::move(headers);
}

void Downloader::set_proxy(const std::string& proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.proxy = proxy;
}

void Downloader::set_slice_save_policy(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.slice_save_policy = value;
}

FailureCause Downloader::last_failure_cause() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no run started the answer is a default-constructed cause.
  return entry_handler_ != nullptr ? entry_handler_->cause() : FailureCause{};
}

Options Downloader::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned by value, so the caller reads it after the lock is released.
  return options_;
}

}  // namespace download
