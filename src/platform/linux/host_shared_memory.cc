// Shared-memory segments of the host machine: POSIX shared-memory objects.
//
// Who uses a segment is kept by the kernel, so a process that dies, however it dies, stops
// counting: every open holds a shared flock on the object; the opener that gets the exclusive
// lock instead is alone and may start the segment afresh, and a closer that gets it is the last
// and removes the object. Liveness marks are open-file-description locks on single bytes far past
// the end of the object, which the kernel also drops with their process. Waits are shared futexes
// on words in the mapping; mutexes are robust process-shared pthread mutexes.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"
#include "platform/shared_memory.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(SharedMutex));
static_assert(alignof(pthread_mutex_t) <= alignof(SharedMutex));

// Mark `index` is the byte at kMarkBase + index. The bytes lie far past the end of any segment,
// so they never overlap data.
constexpr off_t kMarkBase = off_t{1} << 40;

pthread_mutex_t* Native(SharedMutex* mutex) { return reinterpret_cast<pthread_mutex_t*>(mutex); }

// CLOCK_MONOTONIC time of a steady_clock deadline (both count from the same clock on Linux, but
// going through "now" keeps that an assumption of nobody's).
timespec MonotonicAt(SharedDeadline deadline) {
  constexpr int64_t kYearNs = int64_t{365} * 24 * 3600 * 1'000'000'000;
  const int64_t left = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             deadline - std::chrono::steady_clock::now())
                                             .count(),
                                         kYearNs);  // "never" without overflowing the sum below
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec + std::max<int64_t>(left, 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

bool SetMarkLock(int fd, int index, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkBase + index;
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when `name` still refers to the object open on `fd` (it was not removed and recreated
// between our shm_open and our flock).
bool SameObject(int fd, const std::string& name) {
  struct stat mine, current;
  if (fstat(fd, &mine) != 0) return false;
  int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  bool same =
      fstat(other, &current) == 0 && current.st_dev == mine.st_dev && current.st_ino == mine.st_ino;
  close(other);
  return same;
}

class HostSharedMemory : public SharedMemory {
 public:
  HostSharedMemory(std::string name, int fd, uint8_t* base, size_t size)
      : name_(std::move(name)), fd_(fd), base_(base), size_(size) {}

  ~HostSharedMemory() override {
    munmap(base_, size_);
    // An exclusive lock succeeds only when no other open of this object remains. Closing the
    // descriptor drops the marks with it.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && SameObject(fd_, name_)) shm_unlink(name_.c_str());
    close(fd_);
  }

  uint8_t* base() const override { return base_; }
  size_t size() const override { return size_; }
  const std::string& object_name() const override { return name_; }

  void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t expected,
                      SharedDeadline deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Shared (not private) futex: the word lives in memory mapped by several processes.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
  }

  void WakeAll(std::atomic<uint32_t>* word) override {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }

  bool InitMutex(SharedMutex* mutex) override {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(Native(mutex), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
  }

  SharedLock LockMutex(SharedMutex* mutex, SharedDeadline deadline) override {
    int r = pthread_mutex_trylock(Native(mutex));
    if (r == EBUSY) {
      const timespec at = MonotonicAt(deadline);
      do {
        r = pthread_mutex_clocklock(Native(mutex), CLOCK_MONOTONIC, &at);
      } while (r == EINTR);
    }
    switch (r) {
      case 0:
        return SharedLock::kLocked;
      case EOWNERDEAD:
        pthread_mutex_consistent(Native(mutex));
        return SharedLock::kRecovered;
      case ETIMEDOUT:
        return SharedLock::kTimedOut;
      default:
        return SharedLock::kFailed;
    }
  }

  void UnlockMutex(SharedMutex* mutex) override { pthread_mutex_unlock(Native(mutex)); }

  bool HoldMark(int index) override {
    return index >= 0 && index < kMaxLivenessMarks && SetMarkLock(fd_, index, F_WRLCK);
  }

  void DropMark(int index) override {
    if (index >= 0 && index < kMaxLivenessMarks) SetMarkLock(fd_, index, F_UNLCK);
  }

  bool MarkHeldByOther(int index) override {
    if (index < 0 || index >= kMaxLivenessMarks) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkBase + index;
    fl.l_len = 1;
    // A lock of our own open file description never conflicts, so it reads as unlocked here.
    if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: do not call it dead
    return fl.l_type != F_UNLCK;
  }

 private:
  const std::string name_;
  const int fd_;
  uint8_t* const base_;
  const size_t size_;
};

// Refuses an object that another user made or that others may read or write: whoever made it
// could read and forge everything that passes through it.
bool TrustedObject(int fd, const std::string& name, WinError* error, std::string* detail) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = WinErrorFromErrno(errno);
    *detail = fmt::format("fstat {}: {}", name, std::strerror(errno));
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = kErrorAccessDenied;
    *detail =
        fmt::format("segment {} belongs to uid {}, not to uid {}", name, st.st_uid, geteuid());
    return false;
  }
  if ((st.st_mode & 07777 & ~mode_t{0600}) != 0) {
    *error = kErrorAccessDenied;
    *detail = fmt::format("segment {} has mode {:04o}, wider than 0600", name, st.st_mode & 07777);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<SharedMemory> OpenSharedMemoryObject(const std::string& name, size_t size,
                                                     const SharedMemoryInit& init, WinError* error,
                                                     std::string* detail) {
  WinError ignored_error;
  std::string ignored_detail;
  if (!error) error = &ignored_error;
  if (!detail) detail = &ignored_detail;
  auto fail = [&](int fd, WinError code, std::string text) {
    if (fd >= 0) close(fd);
    *error = code;
    *detail = std::move(text);
    return nullptr;
  };
  auto fail_errno = [&](int fd, const char* call) {
    const int err = errno;
    return fail(fd, WinErrorFromErrno(err),
                fmt::format("{} {}: {}", call, name, std::strerror(err)));
  };
  auto map = [&](int fd) -> std::unique_ptr<HostSharedMemory> {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    return std::make_unique<HostSharedMemory>(name, fd, static_cast<uint8_t*>(base), size);
  };
  if (size == 0) return fail(-1, kErrorInvalidParameter, "empty segment " + name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(-1, "shm_open");
    if (!TrustedObject(fd, name, error, detail)) {
      close(fd);
      return nullptr;
    }
    std::unique_ptr<HostSharedMemory> segment;  // owns fd once set
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!SameObject(fd, name)) {
        close(fd);
        continue;
      }
      // Nobody has the object open: start it afresh. Whatever processes that all died left in it
      // (records, a mutex held by the dead) goes with the old contents.
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return fail_errno(fd, "ftruncate");
      }
      segment = map(fd);
      if (!segment) return fail_errno(fd, "mmap");
      if (init && !init(*segment)) {
        *error = kErrorInvalidData;
        *detail = "segment " + name + " could not be initialised";
        return nullptr;  // the segment's destructor removes the object: nobody else has it
      }
      // Downgrading is not atomic; the identity check below catches a removal in between.
      flock(fd, LOCK_SH);
    } else if (flock(fd, LOCK_SH) != 0) {
      return fail_errno(fd, "flock");
    }
    if (!SameObject(fd, name)) {
      if (!segment) close(fd);
      continue;
    }
    if (!segment) {
      struct stat st;
      if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size) {
        return fail(fd, kErrorInvalidData, "segment " + name + " has the wrong size");
      }
      segment = map(fd);
      if (!segment) return fail_errno(fd, "mmap");
    }
    *error = kErrorSuccess;
    return segment;
  }
  return fail(-1, kErrorSharingViolation, "segment " + name + " keeps being replaced");
}

std::unique_ptr<SharedMemory> HostMachine::OpenSharedMemory(Namespace ns, std::string_view name,
                                                            size_t size,
                                                            const SharedMemoryInit& init,
                                                            WinError* error, std::string* detail) {
  return OpenSharedMemoryObject(SharedMemoryName(ns, name), size, init, error, detail);
}

}  // namespace platform
