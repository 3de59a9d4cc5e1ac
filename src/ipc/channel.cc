#include "ipc/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "ipc/channel_segment.h"
#include "platform/current_machine.h"

namespace ipc {
namespace {

constexpr uint32_t kRecordMark = 0x21475352;  // "RSG!"
constexpr size_t kRecordHeader = 8;
// Receivers lock one byte each at kLockBase + slot (open-file-description locks). The bytes lie far
// past the end of the segment, so they never overlap data.
constexpr off_t kLockBase = off_t{1} << 40;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

size_t RecordBytes(size_t payload) { return kRecordHeader + ((payload + 7) & ~size_t{7}); }

// Waits while *word == expected, at most `ns` nanoseconds. Shared (not private) futex: the word
// lives in memory mapped by several processes.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t ns) {
  if (ns <= 0) return;
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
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

bool SetSlotLock(int fd, int slot, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + slot;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

static_assert(sizeof(ChannelSegment) <= kHeaderBytes);
static_assert(kMaxMessageBytes + kRecordHeader + 8 <= kRingBytes);

namespace {

void RingWrite(ChannelSegment* seg, uint64_t pos, const void* data, size_t size) {
  size_t offset = pos % kRingBytes;
  size_t first = std::min(size, kRingBytes - offset);
  std::memcpy(seg->ring() + offset, data, first);
  std::memcpy(seg->ring(), static_cast<const uint8_t*>(data) + first, size - first);
}

void RingRead(ChannelSegment* seg, uint64_t pos, void* data, size_t size) {
  size_t offset = pos % kRingBytes;
  size_t first = std::min(size, kRingBytes - offset);
  std::memcpy(data, seg->ring() + offset, first);
  std::memcpy(static_cast<uint8_t*>(data) + first, seg->ring(), size - first);
}

// Payload size of the record at `pos`, or -1 when the bytes there are not a record header (only
// after a writer died half-way, which the commit order below rules out; checked anyway).
int64_t RecordSizeAt(ChannelSegment* seg, uint64_t pos) {
  uint32_t header[2];
  RingRead(seg, pos, header, sizeof(header));
  if (header[1] != kRecordMark || header[0] > kMaxMessageBytes) return -1;
  return header[0];
}

}  // namespace

const char* SendResultText(SendResult result) {
  switch (result) {
    case SendResult::kOk:
      return "ok";
    case SendResult::kNoReceiver:
      return "no receiver";
    case SendResult::kNoRoom:
      return "no room";
    case SendResult::kTooLarge:
      return "message too large";
    case SendResult::kNotSender:
      return "channel not opened for sending";
    case SendResult::kError:
      return "channel unusable";
  }
  return "?";
}

Channel::Channel(std::string shm_name, ChannelMode mode)
    : shm_name_(std::move(shm_name)), mode_(mode) {}

std::unique_ptr<Channel> Channel::Open(platform::Namespace ns, std::string_view name,
                                       ChannelMode mode, std::string* error) {
  return OpenShm(platform::Current().SharedMemoryName(ns, name), mode, error);
}

std::unique_ptr<Channel> Channel::OpenShm(const std::string& shm_name, ChannelMode mode,
                                          std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::unique_ptr<Channel> channel(new Channel(shm_name, mode));
  if (!channel->Attach(error)) return nullptr;
  if (mode == ChannelMode::kReceiver) {
    if (!channel->Lock()) {
      *error = "channel lock unusable: " + shm_name;
      return nullptr;
    }
    ChannelSegment* seg = channel->segment_;
    channel->ReclaimDeadReceivers();
    for (int i = 0; i < kMaxReceivers; ++i) {
      if (seg->slots[i].active) continue;
      // The byte lock is what proves this receiver alive to others; take it before publishing.
      if (!SetSlotLock(channel->fd_, i, F_WRLCK)) continue;
      ReceiverSlot& slot = seg->slots[i];
      slot.pid = static_cast<uint32_t>(getpid());
      slot.read_pos = seg->write_pos;
      slot.blocked_since_ns = 0;
      slot.lost = 0;
      slot.active = 1;
      channel->slot_ = i;
      break;
    }
    channel->Unlock();
    if (channel->slot_ < 0) {
      *error = "too many receivers on " + shm_name;
      return nullptr;
    }
  }
  return channel;
}

bool Channel::Attach(std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(shm_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "shm_open " + shm_name_ + ": " + std::strerror(errno);
      return false;
    }
    void* map = MAP_FAILED;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!SameObject(fd, shm_name_)) {
        close(fd);
        continue;
      }
      // Nobody has the segment open: start it afresh. Whatever processes that all died left in it
      // (slots, a half-written record, a mutex held by the dead) is dropped with it.
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, kSegmentBytes) != 0) {
        *error = "ftruncate " + shm_name_ + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
      map = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) {
        *error = "mmap " + shm_name_ + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
      auto* seg = static_cast<ChannelSegment*>(map);
      seg->version = kSegmentVersion;
      seg->ring_bytes = kRingBytes;
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&seg->mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      seg->magic.store(kSegmentMagic, std::memory_order_release);
      // Downgrading is not atomic; the identity check below catches a removal in between.
      flock(fd, LOCK_SH);
    } else if (flock(fd, LOCK_SH) != 0) {
      *error = "flock " + shm_name_ + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (!SameObject(fd, shm_name_)) {
      if (map != MAP_FAILED) munmap(map, kSegmentBytes);
      close(fd);
      continue;
    }
    if (map == MAP_FAILED) {
      struct stat st;
      if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != kSegmentBytes) {
        *error = "segment " + shm_name_ + " has the wrong size";
        close(fd);
        return false;
      }
      map = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) {
        *error = "mmap " + shm_name_ + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
    }
    auto* seg = static_cast<ChannelSegment*>(map);
    if (seg->magic.load(std::memory_order_acquire) != kSegmentMagic ||
        seg->version != kSegmentVersion || seg->ring_bytes != kRingBytes) {
      *error = "segment " + shm_name_ + " has an unknown layout";
      munmap(map, kSegmentBytes);
      close(fd);
      return false;
    }
    fd_ = fd;
    segment_ = seg;
    return true;
  }
  *error = "segment " + shm_name_ + " keeps being replaced";
  return false;
}

Channel::~Channel() {
  if (segment_) {
    if (slot_ >= 0) {
      // Drop the byte lock first: between the two steps the slot just looks dead, which is true.
      SetSlotLock(fd_, slot_, F_UNLCK);
      if (Lock()) {
        segment_->slots[slot_].active = 0;
        segment_->space_seq.fetch_add(1);
        bool wake = segment_->send_waiters > 0;
        Unlock();
        if (wake) FutexWakeAll(&segment_->space_seq);
      }
    }
    munmap(segment_, kSegmentBytes);
  }
  if (fd_ >= 0) {
    // An exclusive lock succeeds only when no other open of this object remains.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && SameObject(fd_, shm_name_)) {
      shm_unlink(shm_name_.c_str());
    }
    close(fd_);
  }
}

bool Channel::Lock() {
  int r = pthread_mutex_lock(&segment_->mutex);
  if (r == EOWNERDEAD) {
    // The holder died inside a critical section. Every change there is a single store except a
    // record write, which only counts once write_pos moves; make the cursors sane and go on.
    ChannelSegment* seg = segment_;
    for (ReceiverSlot& slot : seg->slots) {
      if (slot.read_pos > seg->write_pos || seg->write_pos - slot.read_pos > kRingBytes) {
        slot.read_pos = seg->write_pos;
      }
    }
    pthread_mutex_consistent(&seg->mutex);
    return true;
  }
  return r == 0;
}

void Channel::Unlock() { pthread_mutex_unlock(&segment_->mutex); }

void Channel::ReclaimDeadReceivers() {
  for (int i = 0; i < kMaxReceivers; ++i) {
    ReceiverSlot& slot = segment_->slots[i];
    if (!slot.active || i == slot_) continue;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + i;
    fl.l_len = 1;
    if (fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK) slot.active = 0;
  }
}

int Channel::ReceiverCount() {
  if (!Lock()) return 0;
  ReclaimDeadReceivers();
  int count = 0;
  for (const ReceiverSlot& slot : segment_->slots) count += slot.active ? 1 : 0;
  Unlock();
  return count;
}

uint64_t Channel::lost_messages() const {
  if (slot_ < 0) return 0;
  // A single aligned word; read without the lock since it is only a statistic.
  return __atomic_load_n(&segment_->slots[slot_].lost, __ATOMIC_RELAXED);
}

SendResult Channel::Send(const void* data, size_t size, std::chrono::milliseconds timeout) {
  if (mode_ != ChannelMode::kSender) return SendResult::kNotSender;
  if (size > kMaxMessageBytes) return SendResult::kTooLarge;
  const size_t record = RecordBytes(size);
  const int64_t deadline =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  ChannelSegment* seg = segment_;
  if (!Lock()) return SendResult::kError;
  for (;;) {
    ReclaimDeadReceivers();
    bool any = false;
    uint64_t oldest = seg->write_pos;
    for (const ReceiverSlot& slot : seg->slots) {
      if (!slot.active) continue;
      any = true;
      oldest = std::min(oldest, slot.read_pos);
    }
    if (!any) {
      Unlock();
      std::fputs("fail: send, there is no receiver on this connection.\n", stderr);
      return SendResult::kNoReceiver;
    }
    if (kRingBytes - (seg->write_pos - oldest) >= record) {
      uint32_t header[2] = {static_cast<uint32_t>(size), kRecordMark};
      RingWrite(seg, seg->write_pos, header, sizeof(header));
      RingWrite(seg, seg->write_pos + kRecordHeader, data, size);
      // Publishing the record is this one store; a sender killed before it leaves no trace.
      seg->write_pos += record;
      seg->data_seq.fetch_add(1);
      bool wake = seg->recv_waiters > 0;
      Unlock();
      if (wake) FutexWakeAll(&seg->data_seq);
      return SendResult::kOk;
    }

    // No room. Apply the stall rule to each receiver whose backlog alone keeps the record out.
    const int64_t now = NowNs();
    const int64_t limit_ns = std::chrono::nanoseconds(kStallLimit).count();
    int64_t next_drop = INT64_MAX;
    bool dropped = false;
    for (ReceiverSlot& slot : seg->slots) {
      if (!slot.active || kRingBytes - (seg->write_pos - slot.read_pos) >= record) continue;
      if (slot.blocked_since_ns == 0) slot.blocked_since_ns = now;
      if (now - slot.blocked_since_ns >= limit_ns) {
        uint64_t lost = 0;
        for (uint64_t pos = slot.read_pos; pos < seg->write_pos; ++lost) {
          int64_t payload = RecordSizeAt(seg, pos);
          if (payload < 0) break;
          pos += RecordBytes(static_cast<size_t>(payload));
        }
        slot.lost += lost;
        slot.read_pos = seg->write_pos;
        slot.blocked_since_ns = 0;
        dropped = true;
      } else {
        next_drop = std::min(next_drop, slot.blocked_since_ns + limit_ns);
      }
    }
    if (dropped) continue;
    if (now >= deadline) {
      Unlock();
      return SendResult::kNoRoom;
    }
    uint32_t seq = seg->space_seq.load();
    ++seg->send_waiters;
    Unlock();
    FutexWait(&seg->space_seq, seq, std::min(deadline, next_drop) - now);
    if (!Lock()) return SendResult::kError;
    --seg->send_waiters;
  }
}

bool Channel::Receive(std::string* message, std::chrono::milliseconds timeout) {
  message->clear();
  if (slot_ < 0) return false;
  const int64_t deadline =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  ChannelSegment* seg = segment_;
  if (!Lock()) return false;
  for (;;) {
    // Read the sequence before looking at the state, so a send or Interrupt() after the look
    // makes the wait below return at once.
    uint32_t seq = seg->data_seq.load();
    if (interrupted_.load()) {
      Unlock();
      return false;
    }
    ReceiverSlot& slot = seg->slots[slot_];
    if (slot.read_pos < seg->write_pos) {
      int64_t payload = RecordSizeAt(seg, slot.read_pos);
      if (payload < 0 ||
          RecordBytes(static_cast<size_t>(payload)) > seg->write_pos - slot.read_pos) {
        // Not a record Send wrote (it publishes whole records): a forged header could claim more
        // than was published and move this reader past the writer. Resynchronise instead.
        slot.read_pos = seg->write_pos;
        continue;
      }
      message->resize(static_cast<size_t>(payload));
      RingRead(seg, slot.read_pos + kRecordHeader, message->data(), message->size());
      slot.read_pos += RecordBytes(message->size());
      slot.blocked_since_ns = 0;
      seg->space_seq.fetch_add(1);
      bool wake = seg->send_waiters > 0;
      Unlock();
      if (wake) FutexWakeAll(&seg->space_seq);
      return true;
    }
    const int64_t now = NowNs();
    if (now >= deadline) {
      Unlock();
      return false;
    }
    ++seg->recv_waiters;
    Unlock();
    FutexWait(&seg->data_seq, seq, deadline - now);
    if (!Lock()) return false;
    --seg->recv_waiters;
  }
}

void Channel::Interrupt() {
  interrupted_.store(true);
  if (!segment_) return;
  segment_->data_seq.fetch_add(1);
  FutexWakeAll(&segment_->data_seq);
}

}  // namespace ipc
