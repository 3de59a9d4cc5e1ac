#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// On Linux PRIO_PROCESS with a thread id addresses that thread alone; with the process id it
// addresses the main thread, whose level stands for the process's.
int NiceOf(pid_t id, bool* ok) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  *ok = !(value == -1 && errno != 0);
  return value;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

bool SetCurrentThreadPriority(ThreadPriority priority) {
  int offset = 0;
  switch (priority) {
    case ThreadPriority::kNormal:
      offset = 0;
      break;
    case ThreadPriority::kBelowNormal:
      offset = 5;
      break;
    case ThreadPriority::kLowest:
      offset = 10;
      break;
  }
  bool ok = false;
  const int base = NiceOf(getpid(), &ok);
  if (!ok) return false;
  int target = base + offset;
  if (target > 19) target = 19;
  const pid_t tid = CurrentTid();
  const int now = NiceOf(tid, &ok);
  if (ok && now == target) return true;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0;
}

int CurrentThreadNiceOffset() {
  bool base_ok = false, own_ok = false;
  const int base = NiceOf(getpid(), &base_ok);
  const int own = NiceOf(CurrentTid(), &own_ok);
  return base_ok && own_ok ? own - base : 0;
}

}  // namespace platform
