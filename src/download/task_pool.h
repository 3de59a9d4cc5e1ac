#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace download {

// Runs each task on a thread of its own and joins it: finished threads are joined when the next
// task is added, the rest on destruction. Tasks must not add tasks to the pool that runs them
// once it is being destroyed. Run may be called from any thread.
class TaskPool {
 public:
  TaskPool() = default;
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Run(std::function<void()> task);
  // Waits for every task started so far.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;  // guards tasks_
  std::vector<Task> tasks_;
};

}  // namespace download
