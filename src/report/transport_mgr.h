#pragma once

// TransportMgr moves analytics requests from the report client to the back-end. One manager
// thread owns the queue on disk and the accounting of attempts (retry at once, park, delete); a
// pool of upload workers carries one frame per connection. Reporting threads only append to the
// new-request list.
//
// Locks: new_mutex_ guards new_requests_ and manager_exited_; task_mutex_ guards tasks_ (and wakes
// the manager); the pool's own mutex guards its queue. No code holds two of them at once. The
// waiting and in-flight lists and the storage belong to the manager thread; after that thread has
// ended, AddRequest stores late requests itself under new_mutex_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/lumora_request.h"

namespace lumora {

class RequestStorage;

// Carries one frame to host:port and returns the reply bytes.
class LumoraUploader {
 public:
  virtual ~LumoraUploader() = default;
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& request,
                      std::string* reply) = 0;
};

// One TCP connection per request: connect (3 s, or 0.5 s while shutting down), send the frame,
// half-close, read the reply until the peer closes (3000 ms receive time-out, or 500 ms; at most
// 1 MiB).
class TcpUploader : public LumoraUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, const std::string& request,
              std::string* reply) override;
};

// The other channel: sends nothing and fails.
class HttpUploader : public LumoraUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string*) override {
    return false;
  }
};

// First-in-first-out callables on `size` threads; queued callables are abandoned at Stop.
class WorkerPool {
 public:
  explicit WorkerPool(size_t size);
  ~WorkerPool();
  void Post(std::function<void()> task);
  void Stop();  // wakes and joins every worker
  size_t size() const { return size_; }

 private:
  const size_t size_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pool size: the hardware threads, but 2 when fewer than 3 are reported.
size_t PoolSizeFor(unsigned hardware_threads);

struct TransportOptions {
  bool use_storage = true;
  std::string db_dir;
  std::string app_key;
  std::chrono::milliseconds stop_wait{1000};
  std::chrono::milliseconds load_interval{5000};  // due rows are loaded at most this often
  std::string host;                               // the analytics endpoint
  uint16_t port = 8081;
};

class TransportMgr {
 public:
  // The process-wide instance, created on first use (never destroyed).
  static TransportMgr& Instance();

  TransportMgr() = default;
  ~TransportMgr();  // shuts down when still running

  // Starts the manager thread (which opens the queue) and the pool, and returns once the queue is
  // open or given up. Does nothing when already started.
  void Init(const TransportOptions& options);
  // Stops: waits for the queues to drain at most the stop wait, stores what is still new with
  // running = 0, joins the manager and the workers. Does nothing when not running.
  void Shutdown();

  // Hands a request over (any thread). Never blocks on the network or the disk while the
  // manager runs. A request with empty content is encoded by the manager before it is stored (and
  // dropped, with a log line, when that fails); requests kept on disk after the manager has
  // ended are encoded when a later run loads them.
  void AddRequest(RequestPtr request);

  bool running() const { return running_.load(std::memory_order_acquire); }
  bool has_storage() const { return has_storage_.load(std::memory_order_acquire); }
  size_t pool_size() const { return pool_ ? pool_->size() : 0; }

  // Called on a worker when an attempt ended; the accounting runs on the manager thread.
  void RequestSucceed(RequestPtr request);
  void RequestFailed(RequestPtr request);

 private:
  void InitDB();
  void ManagerLoop();
  void RunPass();  // tasks, new and due requests, dispatch: one pass of the manager loop
  void RunTasks();
  void MoveNewRequestsIn();
  void LoadDueRequests();
  void Dispatch();
  void RunRequest(RequestPtr request);
  void Upload(RequestPtr request);
  void PostTask(std::function<void()> task);
  void RemoveInFlight(const RequestPtr& request);

  TransportOptions options_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> has_storage_{false};

  std::mutex drain_mutex_;  // guards drained_
  std::condition_variable drain_cv_;
  bool drained_ = false;

  std::mutex task_mutex_;  // guards tasks_
  std::condition_variable task_cv_;
  std::vector<std::function<void()>> tasks_;

  std::mutex new_mutex_;  // guards new_requests_, manager_exited_ and (after exit) storage_
  std::vector<RequestPtr> new_requests_;
  bool manager_exited_ = false;

  // Manager thread only:
  std::deque<RequestPtr> waiting_;
  std::vector<RequestPtr> in_flight_;
  std::unique_ptr<RequestStorage> storage_;
  std::chrono::steady_clock::time_point next_load_;
  size_t last_batch_ = 0;  // new requests taken by the last pass

  std::unique_ptr<WorkerPool> pool_;
  std::thread manager_;
};

// "Run_Request, event_code=…, log_id=…, event_time=…, report_count=…" in the SDK log.
void LogRequest(const char* tag, const LumoraRequest& request);

}  // namespace lumora
