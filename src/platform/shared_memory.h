#pragma once

// Shared-memory segments and the synchronisation that lives inside them: the storage under named
// channels (ipc/channel.h). A segment is a named block of memory that every process of one user
// on the host can map; inside it a user keeps process-shared mutexes, 32-bit words to wait on,
// and liveness marks that tell whether the process behind a record is still alive.
//
// Machine::OpenSharedMemory opens a segment of a machine by its Windows-style name; tools and
// tests that have no machine open one by its host object name with OpenSharedMemoryObject.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win_error.h"

namespace platform {

// Room for a mutex shared between processes, kept inside a segment. Robust: when its holder dies
// inside, the next locker gets it with kRecovered instead of waiting forever. Its bytes belong to
// the SharedMemory calls below; nothing else reads or writes them.
struct alignas(8) SharedMutex {
  unsigned char opaque[40];
};

enum class SharedLock {
  kLocked,     // the caller holds the mutex
  kRecovered,  // the caller holds it; its previous holder died inside, so the data it guards may
               // be half-changed and must be repaired before the unlock
  kTimedOut,   // a live holder kept it for the whole wait
  kFailed,     // the mutex is unusable
};

using SharedDeadline = std::chrono::steady_clock::time_point;

// One open of a segment, mapped read-write into this process. Any thread may call the methods.
class SharedMemory {
 public:
  // Unmaps the segment and drops this open's liveness marks. The last open of the segment on the
  // host, in any process, removes it; a process that dies counts as having closed it.
  virtual ~SharedMemory() = default;

  virtual uint8_t* base() const = 0;
  virtual size_t size() const = 0;
  // The host object name ("/pelorin-…").
  virtual const std::string& object_name() const = 0;

  // Sleeps while *word equals `expected`, until WakeAll on that word (from any process), or the
  // deadline. May return early; callers look again. `word` lies inside this segment.
  virtual void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t expected,
                              SharedDeadline deadline) = 0;
  virtual void WakeAll(std::atomic<uint32_t>* word) = 0;

  // Mutexes inside the segment. InitMutex only from the initialiser of OpenSharedMemory, when no
  // other process can see the segment yet.
  virtual bool InitMutex(SharedMutex* mutex) = 0;
  // Waits for the mutex at most until `deadline` (a deadline already past still takes a free
  // mutex). kRecovered leaves the mutex consistent again: the caller repairs and unlocks as usual.
  virtual SharedLock LockMutex(SharedMutex* mutex, SharedDeadline deadline) = 0;
  virtual void UnlockMutex(SharedMutex* mutex) = 0;

  // Liveness marks: numbered flags (0 to kMaxLivenessMarks - 1) that an open of the segment holds
  // while its process lives. Holding fails when another open holds the mark.
  static constexpr int kMaxLivenessMarks = 1024;
  virtual bool HoldMark(int index) = 0;
  virtual void DropMark(int index) = 0;
  // Whether some other open of the segment (in this process or another) holds the mark now.
  virtual bool MarkHeldByOther(int index) = 0;
};

// Called once while the opener has the segment to itself: the segment is new, or every earlier
// user has gone (its old contents are then already cleared to zero bytes). Whatever it writes is
// visible to every later open; it may call InitMutex. False fails the open.
using SharedMemoryInit = std::function<bool(SharedMemory& segment)>;

// Opens (or creates, mode 0600) the segment with the host object name `object_name`, `size` bytes
// long. Refused with kErrorAccessDenied when the segment belongs to another user or may be read
// or written by others (mode wider than 0600): such a segment was not made by our processes, and
// its maker could read and forge what passes through it. On failure returns nullptr, *error holds
// the Windows code and *detail (when given) one line naming the segment and the fault.
std::unique_ptr<SharedMemory> OpenSharedMemoryObject(const std::string& object_name, size_t size,
                                                     const SharedMemoryInit& init, WinError* error,
                                                     std::string* detail);

}  // namespace platform
