// Thread priority on Windows is SetThreadPriority itself; the nice offsets of the header are the
// Linux reading of the same levels, kept so that callers that print them see the same numbers.


#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include "platform/thread_priority.h"

namespace platform {

bool SetCurrentThreadPriority(ThreadPriority priority) {
  int level = THREAD_PRIORITY_NORMAL;
  switch (priority) {
    case ThreadPriority::kNormal:
      level = THREAD_PRIORITY_NORMAL;
      break;
    case ThreadPriority::kBelowNormal:
      level = THREAD_PRIORITY_BELOW_NORMAL;
      break;
    case ThreadPriority::kLowest:
      level = THREAD_PRIORITY_LOWEST;
      break;
  }
  return SetThreadPriority(GetCurrentThread(), level) != 0;
}

int CurrentThreadNiceOffset() {
  switch (GetThreadPriority(GetCurrentThread())) {
    case THREAD_PRIORITY_NORMAL:
      return 0;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_LOWEST:
      return 10;
    default:
      return 0;
  }
}

}  // namespace platform
