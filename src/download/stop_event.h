#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace download {

// A flag that threads wait on: set to stop a run and to release its reporting workers. Every
// change wakes every waiter. All methods may be called from any thread.
class StopEvent {
 public:
  void Set();
  void Clear();
  bool IsSet() const;
  // Waits until the flag is set or `timeout` passes; returns whether it is set.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

}  // namespace download
