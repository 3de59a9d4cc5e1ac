#include "report/transport_mgr.h"

#include <algorithm>
#include <cstdio>

#include "platform/tcp_client.h"
#include "platform/thread_priority.h"
#include "report/crypto.h"
#include "report/lumora_logger.h"
#include "report/storage.h"
#include "report/wire_format.h"

namespace lumora {
namespace {

constexpr auto kLoopSleep = std::chrono::milliseconds(300);
constexpr size_t kMaxReply = 1 << 20;

// The manager and the upload workers wake every few hundred microseconds while events flow (a
// result per upload, a task per result). At the reporting thread's own level each wake-up could
// take its core in the middle of a ReportEvent; below it they mostly wait for it to finish, and
// still get the idle time, which is all the uploads need. Below normal rather than lowest: side
// by side on this 2-core machine the lowest level gave no better ReportEvent latency (somewhat
// worse p99 in six interleaved runs) and leaves uploads and the queue's writes a smaller share
// when other work keeps the cores busy.
constexpr auto kBackgroundPriority = platform::ThreadPriority::kBelowNormal;

std::string Param(const LumoraRequest& request, const char* key) {
  auto it = request.params.find(key);
  return it == request.params.end() ? std::string() : it->second;
}

}  // namespace

void LogRequest(const char* tag, const LumoraRequest& request) {
  LUMORA_LOG(Lumora::kInfo, "{}, event_code={}, log_id={}, event_time={}, report_count={}", tag,
             request.event_code, Param(request, "log_id"), Param(request, "event_time"),
             request.report_count);
}

// --- uploaders -------------------------------------------------------------------------------

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& request,
                         std::string* reply) {
  const bool running = TransportMgr::Instance().running();
  const auto connect_timeout =
      running ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(500);
  const auto receive_timeout = connect_timeout;
  platform::TcpConnection connection;
  int error = 0;
  if (!connection.Connect(platform::TcpConnection::ResolveIpv4(host), port, connect_timeout,
                          receive_timeout, 65536, &error))
    return false;
  if (!connection.SendAll(request, &error)) return false;
  connection.ShutdownSend();
  if (!connection.ReceiveUntilClosed(reply, 512, kMaxReply, &error)) {
    std::printf("recv failed with error: %d\n", error);
    return false;
  }
  return true;
}

// --- worker pool -----------------------------------------------------------------------------

size_t PoolSizeFor(unsigned hardware_threads) {
  return hardware_threads < 3 ? 2 : hardware_threads;
}

WorkerPool::WorkerPool(size_t size) : size_(size) {
  for (size_t i = 0; i < size; ++i) {
    threads_.emplace_back([this] {
      platform::SetCurrentThreadPriority(kBackgroundPriority);
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
          if (stopping_) return;
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// --- manager ---------------------------------------------------------------------------------

TransportMgr& TransportMgr::Instance() {
  static auto* instance = new TransportMgr();
  return *instance;
}

TransportMgr::~TransportMgr() { Shutdown(); }

void TransportMgr::Init(const TransportOptions& options) {
  if (started_.exchange(true)) return;
  options_ = options;
  running_ = true;
  pool_ = std::make_unique<WorkerPool>(PoolSizeFor(std::thread::hardware_concurrency()));
  manager_ = std::thread([this] {
    InitDB();  // at the caller's level: start-up waits for it
    platform::SetCurrentThreadPriority(kBackgroundPriority);
    ManagerLoop();
  });
  while (!ready_.load(std::memory_order_acquire)) std::this_thread::yield();
}

void TransportMgr::InitDB() {
  if (options_.use_storage) {
    storage_ = std::make_unique<RequestStorage>();
    std::string why;
    if (!storage_->Init(options_.db_dir, options_.app_key, &why)) {
      LUMORA_LOG(Lumora::kError, "Storage init failed");
      storage_.reset();
    }
  }
  has_storage_ = storage_ != nullptr;
  next_load_ = std::chrono::steady_clock::now() + options_.load_interval;
  ready_.store(true, std::memory_order_release);
}

void TransportMgr::AddRequest(RequestPtr request) {
  std::lock_guard lock(new_mutex_);
  if (manager_exited_) {
    // Nobody will upload it in this process: keep it for the next run.
    if (storage_) storage_->RecordRequest(*request, /*running=*/false);
    return;
  }
  new_requests_.push_back(std::move(request));
}

void TransportMgr::PostTask(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();  // the manager's sleep is cut short, like an alertable wait
}

void TransportMgr::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(task_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void TransportMgr::MoveNewRequestsIn() {
  // The reporting threads append to a list with room for as many as the last pass took, so
  // AddRequest does not grow it (allocate and move) under its lock while events flow.
  std::vector<RequestPtr> fresh, room;
  room.reserve(std::max<size_t>(64, last_batch_));
  {
    std::lock_guard lock(new_mutex_);
    fresh.swap(new_requests_);
    new_requests_.swap(room);
  }
  last_batch_ = fresh.size();
  if (fresh.empty()) return;
  // Reporting threads hand requests over before their frames are made (see LumoraClient::Report).
  // An event that cannot be encoded is dropped before it is stored, as it always was.
  std::erase_if(fresh, [](const RequestPtr& request) {
    if (!request->content.empty() || EncodeRequest(*request)) return false;
    LUMORA_LOG(Lumora::kError, "MakeLumoraRequest FAILED. event_code: {}", request->event_code);
    return true;
  });
  if (storage_) {
    storage_->BeginBatch();
    for (const RequestPtr& request : fresh) storage_->RecordRequest(*request, /*running=*/true);
    // The rows are on disk before any of them is uploaded.
    storage_->CommitBatch();
  }
  for (RequestPtr& request : fresh) waiting_.push_back(std::move(request));
}

void TransportMgr::RunPass() {
  // The results of attempts (deletions, attempt counts) are bookkeeping: one transaction without
  // a disk synchronisation of its own; losing it to a power cut means a delivery sent again,
  // never an event lost. New events get one synced transaction per pass before any of them goes
  // out. Requests that were waiting already have their rows on disk, so they go out first.
  if (storage_) storage_->BeginBatch(/*bookkeeping_only=*/true);
  RunTasks();
  if (storage_) storage_->CommitBatch();
  Dispatch();
  if (running()) {
    MoveNewRequestsIn();
    LoadDueRequests();
  }
  Dispatch();
}

void TransportMgr::LoadDueRequests() {
  if (!storage_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_load_) return;
  next_load_ = now + options_.load_interval;
  const size_t pool = pool_->size();
  if (waiting_.size() + in_flight_.size() >= pool) return;
  for (RequestPtr& request : storage_->LoadPendingRequests())
    waiting_.push_back(std::move(request));
}

void TransportMgr::Dispatch() {
  while (!waiting_.empty() && in_flight_.size() < pool_->size()) {
    RequestPtr request = std::move(waiting_.front());
    waiting_.pop_front();
    in_flight_.push_back(request);
    RunRequest(std::move(request));
  }
}

void TransportMgr::ManagerLoop() {
  while (!stop_requested_.load(std::memory_order_acquire)) {
    RunPass();
    if (running()) {
      std::unique_lock lock(task_mutex_);
      task_cv_.wait_for(lock, kLoopSleep,
                        [this] { return !tasks_.empty() || stop_requested_.load() || !running(); });
    } else {
      MoveNewRequestsIn();
      Dispatch();
      if (waiting_.empty() && in_flight_.empty()) {
        {
          std::lock_guard lock(drain_mutex_);
          drained_ = true;
        }
        drain_cv_.notify_all();
        break;
      }
      // Waiting for the workers' results; they arrive as tasks.
      std::unique_lock lock(task_mutex_);
      task_cv_.wait_for(lock, std::chrono::milliseconds(20),
                        [this] { return !tasks_.empty() || stop_requested_.load(); });
    }
  }
  // Whatever is still new is kept on disk, not uploaded, and sent by a later run.
  std::lock_guard lock(new_mutex_);
  if (storage_) {
    storage_->BeginBatch();
    for (const RequestPtr& request : new_requests_) storage_->RecordRequest(*request, false);
    storage_->CommitBatch();
  }
  new_requests_.clear();
  manager_exited_ = true;
}

void TransportMgr::RunRequest(RequestPtr request) {
  pool_->Post([this, request = std::move(request)]() mutable { Upload(std::move(request)); });
}

void TransportMgr::Upload(RequestPtr request) {
  ++request->report_count;
  if (request->content.empty()) {
    LogRequest("Run_Request", *request);
    RequestFailed(std::move(request));
    return;
  }
  LogRequest("Run_Request", *request);
  std::string reply;
  if (!request->uploader ||
      !request->uploader->Upload(options_.host, options_.port, request->content, &reply)) {
    LogRequest("DoRequest_Failed", *request);
    RequestFailed(std::move(request));
    return;
  }
  // An empty or undecodable reply proves nothing about delivery: such a reply is a failed
  // attempt, retried under the usual rules, rather than a reason to delete the event.
  if (reply.empty()) {
    LogRequest("Reponse_Empty_As_Failure", *request);
    RequestFailed(std::move(request));
    return;
  }
  switch (DecideReply(reply, ProcessSessionKey())) {
    case ReplyVerdict::kAccepted:
      RequestSucceed(std::move(request));
      return;
    case ReplyVerdict::kUndecodable:
      LogRequest("Reponse_Parse_Failed_As_Failure", *request);
      RequestFailed(std::move(request));
      return;
    case ReplyVerdict::kRefused:
      RequestFailed(std::move(request));
      return;
  }
}

void TransportMgr::RemoveInFlight(const RequestPtr& request) {
  in_flight_.erase(std::remove(in_flight_.begin(), in_flight_.end(), request), in_flight_.end());
}

void TransportMgr::RequestSucceed(RequestPtr request) {
  PostTask([this, request = std::move(request)] {
    if (storage_) storage_->DeleteRequest(request->id);
    RemoveInFlight(request);
    LogRequest("Request_Succeed", *request);
  });
}

void TransportMgr::RequestFailed(RequestPtr request) {
  PostTask([this, request = std::move(request)] {
    request->params["report_count"] = std::to_string(request->report_count);
    EncodeRequest(*request);
    if (request->report_count < 3) {
      if (storage_) storage_->UpdateRequest(*request);
      // Logged before the next attempt is posted: from then on its worker owns the request and
      // counts it up.
      LogRequest("Request_Failed", *request);
      RunRequest(request);
    } else {
      RemoveInFlight(request);
      if (storage_) storage_->UpdateFailedRequest(*request);
      LogRequest("Request_Failed", *request);
    }
  });
}

void TransportMgr::Shutdown() {
  if (!started_.load() || stopped_.load()) return;
  running_.store(false, std::memory_order_release);
  task_cv_.notify_all();
  {
    std::unique_lock lock(drain_mutex_);
    drain_cv_.wait_for(lock, options_.stop_wait, [this] { return drained_; });
  }
  stop_requested_.store(true, std::memory_order_release);
  task_cv_.notify_all();
  if (manager_.joinable()) manager_.join();
  if (pool_) pool_->Stop();
  stopped_ = true;
}

}  // namespace lumora
