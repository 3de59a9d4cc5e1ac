#include "download/entry_handler.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "download/digest.h"
#include "download/target_file.h"
#include "download/transfer_policy.h"
#include "download/verbose.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace download {
namespace {

// The name of the machine mutex that one download of `target` holds: paths compare without
// regard to case, as the machine's file names do.
std::string TargetMutexName(const std::string& target) {
  std::string lower = platform::ToLowerAscii(target);
  std::unique_ptr<Digest> md5 = Digest::Create(kHashTypeMd5);
  if (md5 == nullptr) return {};
  md5->Update(lower.data(), lower.size());
  return "Local\\PelorinDownload-" + md5->FinalHex();
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

size_t OnInfoHeader(char* data, size_t size, size_t count, void* info) {
  ParseHeaderLine(std::string_view(data, size * count), static_cast<FileInfo*>(info));
  return size * count;
}

}  // namespace

EntryHandler::EntryHandler(std::shared_ptr<const Options> options) : options_(std::move(options)) {}

EntryHandler::~EntryHandler() = default;

void EntryHandler::SetMulti(CURLM* multi) {
  std::lock_guard<std::mutex> lock(multi_mutex_);
  multi_ = multi;
}

void EntryHandler::WakeUp() {
  std::lock_guard<std::mutex> lock(multi_mutex_);
  // Each wake-up is a byte in a socket that only the poll drains, and a paused loop does not
  // poll: without this, pause() and resume() called often enough fill the socket and block.
  if (multi_ != nullptr && !wake_pending_.exchange(true)) curl_multi_wakeup(multi_);
}

void EntryHandler::Stop() {
  stop_flag_ = true;
  options_->stop_event->Set();
  state_ = kStopped;
  WakeUp();
}

void EntryHandler::Pause() {
  if (!slices_ready_) return;
  // One atomic step: a run that ends meanwhile is stopped, and a pause must not bring it back.
  int32_t expected = kDownloading;
  if (state_.compare_exchange_strong(expected, kPaused)) {
    paused_ = true;
    WakeUp();
  }
}

void EntryHandler::Resume() {
  if (!slices_ready_) return;
  int32_t expected = kPaused;
  if (state_.compare_exchange_strong(expected, kDownloading)) paused_ = false;
}

FailureCause EntryHandler::cause() const {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  return cause_;
}

void EntryHandler::NoteCause(FailureCause cause) {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  cause_ = std::move(cause);
}

Result EntryHandler::Run() {
  Result result = RunSteps();
  if (result != Result::SUCCESSED && (stop_flag_ || options_->StopRequested())) {
    result = Result::CANCELED;
  }
  // The transfers came after the information request: what they met is the latest word.
  if (manager_ != nullptr && result != Result::SUCCESSED && !manager_->cause().text.empty()) {
    NoteCause(manager_->cause());
  }
  state_ = kStopped;
  // The reporting workers end on the stop event; releasing them waits for that.
  options_->stop_event->Set();
  progress_.reset();
  speed_.reset();
  manager_.reset();
  lock_.reset();  // only once the files are closed
  return result;
}

int EntryHandler::OnInfoProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A stop ends the request in flight at once, and no further attempt follows.
  return static_cast<EntryHandler*>(self)->options_->StopRequested() ? 1 : 0;
}

bool EntryHandler::FetchFileInfo(FileInfo* info) {
  const Options& options = *options_;
  *info = FileInfo{};
  CURL* curl = info_curl_.Reset();
  if (curl == nullptr) {
    Verbose(options, "curl_easy_init failed.\n");
    return false;
  }
  auto set = [&](CURLcode code, const char* call) {
    if (code != CURLE_OK) {
      Verbose(options, "%s failed, return: %ld.\n", call, static_cast<long>(code));
    }
  };
  set(curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L), "curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L)");
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)");
  set(curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str()),
      "curl_easy_setopt(curl, CURLOPT_URL, url.c_str())");
  if (options.fetch_info_by_head) {
    set(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L), "curl_easy_setopt(curl, CURLOPT_NOBODY, 1L)");
  } else {
    set(curl_easy_setopt(curl, CURLOPT_NOBODY, 0L), "curl_easy_setopt(curl, CURLOPT_NOBODY, 0L)");
  }
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L),
      "curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)");
  set(ApplyRedirectPolicy(curl, options.url), "curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L)");
  // Certificates and host names are verified; the trust store is the system's plus our CA file.
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
      "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)");
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
      "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)");
  set(trust_->Install(curl), "curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext)");
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.network_conn_timeout)),
      "curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout)");
  // A server that accepts and then says nothing fails the attempt: the configured floor when
  // there is one, else under 1 byte per second for 30 seconds.
  const bool floor_set = options.min_speed != -1;
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                       floor_set ? static_cast<long>(options.min_speed) : kStallBytesPerSecond),
      "curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, ...)");
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                       floor_set ? static_cast<long>(options.min_speed_duration) : kStallSeconds),
      "curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ...)");
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody),
      "curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback)");
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnInfoHeader),
      "curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback)");
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(info)),
      "curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo)");
  if (!options.proxy.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str()),
        "curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str())");
  }
  curl_slist* header_chunk = nullptr;
  if (!options.headers.empty()) {
    for (const auto& [name, value] : options.headers) {
      std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(header_chunk, line.c_str());
      if (grown != nullptr) header_chunk = grown;
    }
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_chunk),
        "curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk)");
  }
  // How Stop() reaches a request that is blocked in perform: the progress callback runs at least
  // once a second, also while connecting.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EntryHandler::OnInfoProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (header_chunk != nullptr) curl_slist_free_all(header_chunk);
  if (code != CURLE_OK) {
    Verbose(options, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(code),
            curl_easy_strerror(code));
    NoteCause(FailureCause{static_cast<int>(code), 0, curl_easy_strerror(code)});
    return false;
  }
  char* effective_url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
      effective_url != nullptr) {
    info->redirect_url = effective_url;
  }
  long status = 0;
  code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    Verbose(options, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n",
            static_cast<long>(code), curl_easy_strerror(code));
    return false;
  }
  if (status != 200 && status != 350) {
    Verbose(options, "HTTP response code error, code: %ld.\n", status);
    NoteCause(FailureCause{0, status, "HTTP status " + std::to_string(status)});
    return false;
  }
  NoteCause(FailureCause{});  // an earlier attempt's failure no longer explains anything
  return true;
}

Result EntryHandler::CreateEmptyTarget(const std::string& content_md5) {
  // Nothing to transfer still has to be what was asked for.
  const Options& options = *options_;
  std::string expected;
  int32_t hash_type = options.hash_type;
  if (options.hash_policy == kHashPolicyAlways) {
    if (!options.hash_value.empty()) {
      expected = options.hash_value;
    } else if (options.use_content_md5 && !content_md5.empty()) {
      expected = content_md5;
      hash_type = kHashTypeMd5;
    }
  }
  if (!expected.empty()) {
    std::unique_ptr<Digest> digest = Digest::Create(hash_type);
    if (digest == nullptr) {
      Verbose(options, "Calculate temp file hash failed.\n");
      return Result::CALCULATE_HASH_FAILED;
    }
    std::string hex = digest->FinalHex();
    Verbose(options, "Temp file hash: %s.\n", hex.c_str());
    if (!platform::EqualsIgnoreCase(hex, expected)) {
      Verbose(options, "Hash check not pass.\n");
      return Result::HASH_VERIFY_NOT_PASS;
    }
    Verbose(options, "Hash check passed.\n");
  }
  platform::Machine& machine = platform::Current();
  const std::string& target = options_->target_file_path;
  std::string parent = ParentDirectory(target);
  platform::WinError error = platform::kErrorSuccess;
  if (!parent.empty()) error = machine.CreateDirectories(parent);
  if (error == platform::kErrorSuccess) {
    std::unique_ptr<platform::File> file =
        machine.OpenFile(target, platform::OpenMode::kCreateAlways, &error);
    if (file != nullptr) return Result::SUCCESSED;
  }
  Verbose(*options_, "Create target file failed, GLE: %d.\n", static_cast<int>(error));
  return Result::CREATE_TARGET_FILE_FAILED;
}

Result EntryHandler::RunSteps() {
  const Options& options = *options_;
  Verbose(options, "URL: %s.\n", options.url.c_str());
  Verbose(options, "Thread number: %d.\n", options.thread_num);
  Verbose(options, "Disk Cache Size: %ld.\n", static_cast<long>(options.disk_cache_size));
  Verbose(options, "Target file path: %s.\n", options.target_file_path.c_str());
  Verbose(options, "Fetching file size...\n");
  // A stop that came before the run began holds.
  if (options.StopRequested()) return Result::CANCELED;
  Result locked = LockTarget();
  if (locked != Result::SUCCESSED) return locked;
  if (TargetAlreadyComplete()) return Result::SUCCESSED;
  trust_ = net::TlsTrust::FromEnvironment();

  FileInfo info;
  bool fetched = false;
  int32_t attempts = std::max<int32_t>(options.fetch_file_info_retry_times, 0) + 1;
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    if (FetchFileInfo(&info)) {
      fetched = true;
      break;
    }
    if (options.StopRequested()) return Result::CANCELED;
    if (attempt + 1 < attempts) Verbose(options, "Fetching file size failed, retry...\n");
  }
  if (!fetched) {
    Verbose(options, "Fetch file size failed.\n");
    return Result::FETCH_FILE_INFO_FAILED;
  }
  Verbose(options, "File size: %lld.\n", static_cast<long long>(info.file_size));
  if (info.file_size == 0) return CreateEmptyTarget(info.content_md5);

  Verbose(options, "Content MD5: %s.\n", info.content_md5.c_str());
  Verbose(options, "Redirect URL: %s.\n", info.redirect_url.c_str());
  manager_ = std::make_shared<SliceManager>(options_, info.redirect_url, trust_);
  if (manager_->LoadIndex(info.file_size, info.content_md5) != Result::SUCCESSED) {
    manager_->SetFileInfo(info.file_size, info.content_md5);
    Result made = manager_->MakeNewSlices(info.accept_ranges);
    if (made != Result::SUCCESSED) return made;
  }
  slices_ready_ = true;

  if (manager_->CheckCompleteness(false) == Result::SUCCESSED) {
    Verbose(options, "All of slices have been downloaded.\n");
    // Verified all the same: a digest configured for this download still has to hold.
    return manager_->Finish(nullptr, /*verify=*/true);
  }
  return Transfer();
}

Result EntryHandler::LockTarget() {
  const Options& options = *options_;
  std::string name = TargetMutexName(options.target_file_path);
  bool already_exists = false;
  platform::WinError error =
      name.empty() ? platform::kErrorNotEnoughMemory
                   : platform::Current().CreateMutex(name, true, &lock_, &already_exists);
  if (error != platform::kErrorSuccess) {
    Verbose(options, "Lock target file failed, GLE: %u.\n", static_cast<unsigned>(error));
    return Result::UNKNOWN_ERROR;
  }
  if (already_exists) {
    // Two runs on one target would write the same temporary file and index, then race for the
    // rename. The second one gives way at once.
    lock_.reset();
    Verbose(options, "Another download of this target file is running.\n");
    NoteCause(FailureCause{0, 0, "another download of this target file is running"});
    return Result::ALREADY_DOWNLOADING;
  }
  return Result::SUCCESSED;
}

bool EntryHandler::TargetAlreadyComplete() {
  const Options& options = *options_;
  if (options.hash_value.empty() || options.hash_policy != kHashPolicyAlways) return false;
  if (platform::Current().GetAttributes(options.target_file_path) ==
      platform::kInvalidFileAttributes) {
    return false;
  }
  TargetFile target(options.target_file_path);
  std::string hex;
  if (target.Open() != platform::kErrorSuccess ||
      !target.ComputeDigest(
          options.hash_type, [this] { return options_->StopRequested(); }, &hex) ||
      !platform::EqualsIgnoreCase(hex, options.hash_value)) {
    return false;
  }
  // Finished by an earlier run (or another process): nothing to fetch.
  Verbose(options, "Target file is already complete.\n");
  return true;
}

Slice* EntryHandler::ChooseSlice() {
  const Options& options = *options_;
  const auto& slices = manager_->slices();
  for (const auto& slice : slices) {
    if (slice->state() == Slice::kWaiting) return slice.get();
  }
  for (const auto& slice : slices) {
    if (slice->state() != Slice::kFailed) continue;
    if (slice->failed_times() < options.slice_max_failed_times) {
      Verbose(options, "Re-download slice<%d>.\n", slice->index());
      return slice.get();
    }
    return nullptr;
  }
  for (const auto& slice : slices) {
    if (slice->state() == Slice::kDownloading) return nullptr;
  }
  for (const auto& slice : slices) {
    if (slice->state() != Slice::kEndedOpen) continue;
    if (manager_->file_size() >= 0 && manager_->CheckCompleteness(false) != Result::SUCCESSED) {
      // Each short ending counts, so a server that keeps ending early cannot hold the run in a
      // loop; the run then ends with the slices not adding up.
      slice->CountFailure();
      if (slice->failed_times() >= options.slice_max_failed_times) return nullptr;
      Verbose(options, "Re-download slice<%d>.\n", slice->index());
      return slice.get();
    }
    slice->set_state(Slice::kCompleted);
    return nullptr;
  }
  return nullptr;
}

void EntryHandler::ProcessFinished(CURLM* multi) {
  int left = 0;
  bool ranges_ignored = false;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Slice* slice = nullptr;
    for (const auto& candidate : manager_->slices()) {
      if (candidate->handle() == message->easy_handle) {
        slice = candidate.get();
        break;
      }
    }
    if (slice == nullptr) continue;
    CURLcode code = message->data.result;  // read before the handle goes away
    slice->OnTransferDone(code);
    slice->Stop(multi);
    if (slice->ranges_ignored()) ranges_ignored = true;
  }
  // Ranges cannot work with this server; every other transfer would fail the same way.
  if (ranges_ignored && manager_->slices().size() > 1) manager_->FallBackToWholeFile(multi);
}

Result EntryHandler::Transfer() {
  const Options& options = *options_;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    Verbose(options, "curl_multi_init failed.\n");
    return Result::INIT_CURL_MULTI_FAILED;
  }
  SetMulti(multi);
  auto destroy_multi = [&] {
    SetMulti(nullptr);
    curl_multi_cleanup(multi);
  };
  const auto& slices = manager_->slices();
  const int32_t thread_num = std::max<int32_t>(options.thread_num, 1);

  int64_t incomplete = 0;
  for (const auto& slice : slices) {
    if (slice->end() < 0 || !slice->IsComplete()) ++incomplete;
  }
  int64_t n = std::min<int64_t>(thread_num, incomplete);
  int64_t cache_per_slice = 0;
  int64_t speed_per_slice = -1;
  if (n > 0) {
    cache_per_slice = options.disk_cache_size / n;
    if (options.max_speed != -1) speed_per_slice = options.max_speed / n;
  }
  Verbose(options, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_per_slice));
  Verbose(options, "Max speed per slice: %lld.\n", static_cast<long long>(speed_per_slice));

  int started = 0;
  for (int32_t i = 0; i < thread_num; ++i) {
    Slice* slice = nullptr;
    for (const auto& candidate : slices) {
      if (candidate->state() == Slice::kWaiting) {
        slice = candidate.get();
        break;
      }
    }
    if (slice == nullptr) break;
    slice->set_state(Slice::kAssigned);
    Result result = slice->Start(multi, cache_per_slice, speed_per_slice);
    if (result != Result::SUCCESSED) {
      Verbose(options, "Slice<%d> start downloading failed: %s.\n", slice->index(),
              ResultName(result));
      for (const auto& other : slices) other->Stop(multi);
      destroy_multi();
      return result;
    }
    Verbose(options, "Slice<%d> start downloading.\n", slice->index());
    ++started;
  }
  if (started == 0) {
    Verbose(options, "No available slice.\n");
    destroy_multi();
    return Result::UNKNOWN_ERROR;
  }

  if (options.progress_callback) {
    progress_ = std::make_unique<ProgressHandler>(options_, manager_);
  }
  if (options.speed_callback) speed_ = std::make_unique<SpeedHandler>(options_, manager_);

  long timeout = -1;
  curl_multi_timeout(multi, &timeout);
  int wait_ms = timeout < 1 ? 100 : (timeout < 2000 ? static_cast<int>(timeout) : 1000);
  int running = 0;
  curl_multi_perform(multi, &running);
  Verbose(options, "Start downloading.\n");
  auto last_flush = std::chrono::steady_clock::now();

  // A transfer can end inside the perform that started it, so "nothing running" alone does not
  // end the loop: a slice that still holds a handle has a result waiting to be processed.
  auto transferring = [&] {
    for (const auto& slice : slices) {
      if (slice->handle() != nullptr) return true;
    }
    return false;
  };
  bool extra_pass = false;
  while (running > 0 || paused_ || extra_pass || transferring()) {
    extra_pass = false;
    while (paused_ && !options.StopRequested()) {
      options.stop_event->WaitFor(std::chrono::milliseconds(50));
    }
    if (options.StopRequested()) break;
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush > std::chrono::milliseconds(9999)) {
      manager_->FlushAll();
      manager_->WriteIndex();
      last_flush = now;
    }
    // curl_multi_poll waits on the transfers' sockets, never longer than libcurl's own timers
    // (rate limits, timeouts) need, and returns at once when Stop() or Pause() wakes it.
    if (running > 0) {
      CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      wake_pending_ = false;
      if (polled != CURLM_OK) {
        Verbose(options, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(polled),
                curl_multi_strerror(polled));
        break;
      }
    }
    if (paused_ || options.StopRequested()) continue;
    curl_multi_perform(multi, &running);
    if (running >= thread_num) continue;
    ProcessFinished(multi);
    if (!transferring()) running = 0;  // after a fall-back to one transfer, nothing runs
    Slice* slice = ChooseSlice();
    if (slice == nullptr) continue;
    // The caches of the running slices never add up to more than disk_cache_size.
    int64_t cache = options.disk_cache_size / (running + 1);
    cache = std::max<int64_t>(
        0, std::min<int64_t>(cache, options.disk_cache_size - manager_->CacheInUse()));
    int64_t speed = options.max_speed == -1 ? -1 : options.max_speed / (running + 1);
    slice->set_state(Slice::kAssigned);
    Result result = slice->Start(multi, cache, speed);
    if (running == 0) {
      if (result != Result::SUCCESSED) {
        Verbose(options, "Slice<%d> start downloading failed: %s.\n", slice->index(),
                ResultName(result));
        extra_pass = true;
      } else {
        curl_multi_perform(multi, &running);
        Verbose(options, "Slice<%d> start downloading.\n", slice->index());
      }
    }
  }

  Verbose(options, "Downloading end.\n");
  Result result = manager_->Finish(multi, /*verify=*/true);
  destroy_multi();
  state_ = kStopped;
  if (result == Result::SUCCESSED) Verbose(options, "All success!\n");
  return result;
}

}  // namespace download
