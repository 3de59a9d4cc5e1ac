/*
 * Keeps the one RequestLimits record in a function-local static behind a mutex; GetRequestLimits
 * copies it under the lock, so no reader sees a half-written record.
 */
#include "net/request_limits.h"

#include <mutex>

namespace net {
namespace {

std::mutex& LimitsMutex() {
  static std::mutex mutex;
  return mutex;
}

RequestLimits& Limits() {  // guarded by LimitsMutex()
  static RequestLimits limits;
  return limits;
}

}  // namespace

RequestLimits GetRequestLimits() {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  return Limits();
}

void SetRequestLimits(const RequestLimits& limits) {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  Limits() = limits;
}

}  // namespace net
