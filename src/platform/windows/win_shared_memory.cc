// Shared memory on Windows: a named file mapping backed by the paging file. The kernel removes it
// with its last handle, in whatever process that was, so a crashed user leaves nothing behind.
// What lives beside the mapping is named after it:
//   <name>-open       a mutex held while one open checks whether it starts the segment
//   <name>-wake       an event that WakeAll sets; waiters also look again every few milliseconds,
//                     so a wake that races with another waiter's reset costs latency, never a hang
//   <name>-m<offset>  one kernel mutex per SharedMutex: a holder that dies abandons it, and the next
//                     locker gets WAIT_ABANDONED, which is kRecovered
//   <name>-l<index>   one event per liveness mark, existing while its holder's handle is open
// All of them are open to this process's user alone, elevated or not; an existing mapping that is
// not is refused, since whoever made it could read and forge what passes through it.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/shared_memory.h"
#include "platform/windows/win_machine.h"

namespace platform {
namespace {

constexpr uint32_t kMutexMagic = 0x57494e4d;  // "WINM": InitMutex ran on this SharedMutex
constexpr DWORD kWakePollMs = 5;

DWORD MillisecondsUntil(SharedDeadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::min<int64_t>(ms + 1, 0x7FFFFFFF));
}

class WinSharedMemory : public SharedMemory {
 public:
  WinSharedMemory(std::string name, win::Handle mapping, uint8_t* base, size_t size,
                  win::Handle wake)
      : name_(std::move(name)),
        mapping_(std::move(mapping)),
        base_(base),
        size_(size),
        wake_(std::move(wake)) {}
  ~WinSharedMemory() override { UnmapViewOfFile(base_); }

  uint8_t* base() const override { return base_; }
  size_t size() const override { return size_; }
  const std::string& object_name() const override { return name_; }

  void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t expected,
                      SharedDeadline deadline) override {
    while (word->load(std::memory_order_acquire) == expected) {
      const DWORD left = MillisecondsUntil(deadline);
      if (left == 0) return;
      ResetEvent(wake_.get());
      if (word->load(std::memory_order_acquire) != expected) return;
      WaitForSingleObject(wake_.get(), std::min(left, kWakePollMs));
    }
  }

  void WakeAll(std::atomic<uint32_t>* word) override { SetEvent(wake_.get()); }

  bool InitMutex(SharedMutex* mutex) override {
    std::memset(mutex->opaque, 0, sizeof(mutex->opaque));
    std::memcpy(mutex->opaque, &kMutexMagic, sizeof(kMutexMagic));
    return MutexFor(mutex) != nullptr;
  }

  SharedLock LockMutex(SharedMutex* mutex, SharedDeadline deadline) override {
    uint32_t magic = 0;
    std::memcpy(&magic, mutex->opaque, sizeof(magic));
    HANDLE handle = magic == kMutexMagic ? MutexFor(mutex) : nullptr;
    if (handle == nullptr) return SharedLock::kFailed;
    switch (WaitForSingleObject(handle, MillisecondsUntil(deadline))) {
      case WAIT_OBJECT_0:
        return SharedLock::kLocked;
      case WAIT_ABANDONED:
        return SharedLock::kRecovered;
      case WAIT_TIMEOUT:
        return SharedLock::kTimedOut;
      default:
        return SharedLock::kFailed;
    }
  }

  void UnlockMutex(SharedMutex* mutex) override {
    if (HANDLE handle = MutexFor(mutex)) ReleaseMutex(handle);
  }

  bool HoldMark(int index) override {
    if (index < 0 || index >= kMaxLivenessMarks) return false;
    std::lock_guard lock(lock_);
    if (marks_.count(index)) return false;
    win::Handle mark(CreateEventW(win::UserOnlyAttributes(), TRUE, FALSE,
                                  win::Wide(MarkName(index)).c_str()));
    if (!mark.valid() || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    marks_.emplace(index, std::move(mark));
    return true;
  }

  void DropMark(int index) override {
    std::lock_guard lock(lock_);
    marks_.erase(index);
  }

  bool MarkHeldByOther(int index) override {
    if (index < 0 || index >= kMaxLivenessMarks) return false;
    {
      std::lock_guard lock(lock_);
      if (marks_.count(index)) return false;
    }
    win::Handle mark(OpenEventW(SYNCHRONIZE, FALSE, win::Wide(MarkName(index)).c_str()));
    return mark.valid();
  }

 private:
  std::string MarkName(int index) const { return fmt::format("{}-l{}", name_, index); }

  // The kernel mutex of a SharedMutex, opened once per open of the segment.
  HANDLE MutexFor(SharedMutex* mutex) {
    const auto offset = reinterpret_cast<uint8_t*>(mutex) - base_;
    if (offset < 0 || static_cast<size_t>(offset) + sizeof(SharedMutex) > size_) return nullptr;
    std::lock_guard lock(lock_);
    auto it = mutexes_.find(offset);
    if (it != mutexes_.end()) return it->second.get();
    win::Handle handle(
        CreateMutexW(win::UserOnlyAttributes(), FALSE,
                     win::Wide(fmt::format("{}-m{}", name_, offset)).c_str()));
    if (!handle.valid()) return nullptr;
    HANDLE raw = handle.get();
    mutexes_.emplace(offset, std::move(handle));
    return raw;
  }

  const std::string name_;
  win::Handle mapping_;
  uint8_t* const base_;
  const size_t size_;
  win::Handle wake_;
  std::mutex lock_;                              // guards mutexes_ and marks_
  std::map<ptrdiff_t, win::Handle> mutexes_;
  std::map<int, win::Handle> marks_;
};

}  // namespace

std::unique_ptr<SharedMemory> OpenSharedMemoryObject(const std::string& object_name, size_t size,
                                                     const SharedMemoryInit& init, WinError* error,
                                                     std::string* detail) {
  auto fail = [&](WinError code, std::string_view what) -> std::unique_ptr<SharedMemory> {
    *error = code;
    if (detail != nullptr) *detail = fmt::format("{}: {} (error {})", object_name, what, code);
    return nullptr;
  };
  // Only one opener at a time decides whether it starts the segment.
  win::Handle opening(
      CreateMutexW(win::UserOnlyAttributes(), FALSE, win::Wide(object_name + "-open").c_str()));
  if (!opening.valid()) return fail(win::LastError(), "cannot create the open lock");
  const DWORD waited = WaitForSingleObject(opening.get(), 10000);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    return fail(kErrorTimeout, "the open lock stayed held");
  }
  struct Unlock {
    HANDLE h;
    ~Unlock() { ReleaseMutex(h); }
  } unlock{opening.get()};

  const uint64_t size64 = size;
  win::Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, win::UserOnlyAttributes(), PAGE_READWRITE,
                                         static_cast<DWORD>(size64 >> 32),
                                         static_cast<DWORD>(size64),
                                         win::Wide(object_name).c_str()));
  if (!mapping.valid()) return fail(win::LastError(), "cannot create the mapping");
  const bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
  // A segment someone else made (or made open to others) could be read and forged by its maker.
  if (!fresh && !win::OwnedByUserAlone(mapping.get())) {
    return fail(kErrorAccessDenied, "the segment is not this user's alone");
  }
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) return fail(win::LastError(), "cannot map the segment");
  win::Handle wake(CreateEventW(win::UserOnlyAttributes(), TRUE, FALSE,
                                  win::Wide(object_name + "-wake").c_str()));
  if (!wake.valid()) {
    UnmapViewOfFile(view);
    return fail(win::LastError(), "cannot create the wake event");
  }
  auto segment = std::make_unique<WinSharedMemory>(object_name, std::move(mapping),
                                                   static_cast<uint8_t*>(view), size,
                                                   std::move(wake));
  if (fresh && init && !init(*segment)) return fail(kErrorInvalidData, "initialisation failed");
  *error = kErrorSuccess;
  return segment;
}

std::unique_ptr<SharedMemory> WinMachine::OpenSharedMemory(Namespace ns, std::string_view name,
                                                           size_t size,
                                                           const SharedMemoryInit& init,
                                                           WinError* error, std::string* detail) {
  return OpenSharedMemoryObject(SharedMemoryName(ns, name), size, init, error, detail);
}

}  // namespace platform
