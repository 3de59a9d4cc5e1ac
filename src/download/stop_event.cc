/*
 * Implements the stop flag as a mutex-guarded bool with a condition variable that each change
 * notifies.
 */
#include "download/stop_event.h"

namespace download {

void StopEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

void StopEvent::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
  changed_.notify_all();
}

bool StopEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wakeups; set_ is reread under the lock, so the answer is
  // current even after a timeout.
  changed_.wait_for(lock, timeout, [this] { return set_; });
  return set_;
}

}  // namespace download
