#pragma once

// Lets at most one progress report through per interval, whatever the rate of the calls: the
// first call only starts the clock, so the first report comes one interval after it, and every
// later report one interval after the previous report. Any thread may call Allow.

#include <atomic>
#include <cstdint>

class ProgressThrottle {
 public:
  // `interval` in the units the callers pass to Allow.
  explicit ProgressThrottle(int64_t interval) : interval_(interval) {}

  // True when the caller should report now (`now` never 0).
  bool Allow(int64_t now);

 private:
  const int64_t interval_;
  std::atomic<int64_t> last_{0};  // time of the first call or the last report; 0 before any call
};

// 100-ns units since 1970-01-01 UTC, the clock of install_start_ticks.
int64_t SystemTicks();
