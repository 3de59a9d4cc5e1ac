/*
 * Pairs each task's thread with a shared done flag that the thread sets after the task returns, so
 * Run can reap finished threads without blocking on running ones.
 */
#include "download/task_pool.h"

#include <utility>

namespace download {

TaskPool::~TaskPool() { JoinAll(); }

void TaskPool::Run(std::function<void()> task) {
  std::vector<Task> finished;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  for (Task& old : finished) old.thread.join();  // already at their end: returns at once
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void TaskPool::JoinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is swapped out so the joins run without the lock, letting running tasks call Run
    // meanwhile; tasks added that way are left to a later JoinAll.
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

}  // namespace download
