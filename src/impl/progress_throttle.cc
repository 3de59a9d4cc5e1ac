#include "impl/progress_throttle.h"

#include <chrono>

bool ProgressThrottle::Allow(int64_t now) {
  int64_t last = last_.load();
  for (;;) {
    if (last == 0) {
      if (last_.compare_exchange_weak(last, now)) return false;
      continue;
    }
    if (now - last < interval_) return false;
    // Two threads may pass the test together; only the one that moves the clock reports.
    if (last_.compare_exchange_weak(last, now)) return true;
  }
}

int64_t SystemTicks() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(
             system_clock::now().time_since_epoch())
      .count();
}
