#include "ipc/channel.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ipc/channel_segment.h"
#include "platform/current_machine.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// How long opening and closing wait for the segment's lock, which no caller's time-out bounds.
constexpr std::chrono::milliseconds kAdminLockWait{2000};

// Monotonic nanoseconds, shared between processes through blocked_since_ns (steady_clock is
// CLOCK_MONOTONIC, the same in every process).
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

size_t RecordBytes(size_t payload) { return kRecordHeader + ((payload + 7) & ~size_t{7}); }

// A receiver's mark is its slot number: held while the receiver's process lives.
static_assert(kMaxReceivers <= platform::SharedMemory::kMaxLivenessMarks);

bool InitSegment(platform::SharedMemory& memory) {
  auto* seg = reinterpret_cast<ChannelSegment*>(memory.base());
  seg->version = kSegmentVersion;
  seg->ring_bytes = kRingBytes;
  if (!memory.InitMutex(&seg->mutex)) return false;
  seg->magic.store(kSegmentMagic, std::memory_order_release);
  return true;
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

// Payload size of the record at `pos`, or -1 when the bytes there are not a whole published
// record: no record mark, or a size reaching past the write position. Send's commit order never
// leaves such a record, but anything that can write the segment can; trusting the size would
// carry a cursor past the write position, and its receiver would wait there for good.
int64_t RecordSizeAt(ChannelSegment* seg, uint64_t pos) {
  if (pos >= seg->write_pos || seg->write_pos - pos < kRecordHeader) return -1;
  uint32_t header[2];
  RingRead(seg, pos, header, sizeof(header));
  if (header[1] != kRecordMark || header[0] > kMaxMessageBytes ||
      RecordBytes(header[0]) > seg->write_pos - pos) {
    return -1;
  }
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
    case SendResult::kBusy:
      return "channel lock held";
    case SendResult::kError:
      return "channel unusable";
  }
  return "?";
}

Channel::Channel(std::unique_ptr<platform::SharedMemory> memory, ChannelMode mode, uint32_t pid)
    : memory_(std::move(memory)),
      shm_name_(memory_->object_name()),
      mode_(mode),
      pid_(pid),
      segment_(reinterpret_cast<ChannelSegment*>(memory_->base())) {}

std::unique_ptr<Channel> Channel::Open(platform::Namespace ns, std::string_view name,
                                       ChannelMode mode, std::string* error) {
  platform::Machine& machine = platform::Current();
  platform::WinError code = platform::kErrorSuccess;
  std::string detail;
  auto memory = machine.OpenSharedMemory(ns, name, kSegmentBytes, InitSegment, &code, &detail);
  if (!memory) {
    if (error) *error = detail;
    return nullptr;
  }
  return Attach(std::move(memory), mode, machine.CurrentProcessId(), error);
}

std::unique_ptr<Channel> Channel::OpenShm(const std::string& shm_name, ChannelMode mode,
                                          std::string* error) {
  platform::WinError code = platform::kErrorSuccess;
  std::string detail;
  auto memory =
      platform::OpenSharedMemoryObject(shm_name, kSegmentBytes, InitSegment, &code, &detail);
  if (!memory) {
    if (error) *error = detail;
    return nullptr;
  }
  const uint32_t pid = platform::HasCurrent() ? platform::Current().CurrentProcessId() : 0;
  return Attach(std::move(memory), mode, pid, error);
}

std::unique_ptr<Channel> Channel::Attach(std::unique_ptr<platform::SharedMemory> memory,
                                         ChannelMode mode, uint32_t pid, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::unique_ptr<Channel> channel(new Channel(std::move(memory), mode, pid));
  ChannelSegment* seg = channel->segment_;
  if (seg->magic.load(std::memory_order_acquire) != kSegmentMagic ||
      seg->version != kSegmentVersion || seg->ring_bytes != kRingBytes) {
    *error = "segment " + channel->shm_name_ + " has an unknown layout";
    return nullptr;
  }
  if (mode != ChannelMode::kReceiver) return channel;
  if (!channel->Lock(Clock::now() + kAdminLockWait)) {
    *error = "channel lock unusable: " + channel->shm_name_;
    return nullptr;
  }
  channel->ReclaimDeadReceivers();
  for (int i = 0; i < kMaxReceivers; ++i) {
    if (seg->slots[i].active) continue;
    // The mark is what proves this receiver alive to others; take it before publishing.
    if (!channel->memory_->HoldMark(i)) continue;
    ReceiverSlot& slot = seg->slots[i];
    slot.pid = channel->pid_;
    slot.read_pos = seg->write_pos;
    slot.blocked_since_ns = 0;
    slot.lost = 0;
    slot.active = 1;
    channel->slot_ = i;
    break;
  }
  channel->Unlock();
  if (channel->slot_ < 0) {
    *error = "too many receivers on " + channel->shm_name_;
    return nullptr;
  }
  return channel;
}

Channel::~Channel() {
  if (slot_ >= 0) {
    // Drop the mark first: between the two steps the slot just looks dead, which is true. When
    // the lock cannot be had, senders reclaim the slot by its missing mark.
    memory_->DropMark(slot_);
    if (Lock(Clock::now() + kAdminLockWait)) {
      segment_->slots[slot_].active = 0;
      segment_->space_seq.fetch_add(1);
      bool wake = segment_->send_waiters > 0;
      Unlock();
      if (wake) memory_->WakeAll(&segment_->space_seq);
    }
  }
  // memory_ unmaps; the last user of the segment removes it.
}

bool Channel::Lock(platform::SharedDeadline deadline, bool* busy) {
  switch (memory_->LockMutex(&segment_->mutex, deadline)) {
    case platform::SharedLock::kLocked:
      return true;
    case platform::SharedLock::kRecovered: {
      // The holder died inside a critical section. Every change there is a single store except a
      // record write, which only counts once write_pos moves; make the cursors sane and go on.
      ChannelSegment* seg = segment_;
      for (ReceiverSlot& slot : seg->slots) {
        if (slot.read_pos > seg->write_pos || seg->write_pos - slot.read_pos > kRingBytes) {
          slot.read_pos = seg->write_pos;
        }
      }
      return true;
    }
    case platform::SharedLock::kTimedOut:
      if (busy) *busy = true;
      return false;
    case platform::SharedLock::kFailed:
      break;
  }
  return false;
}

void Channel::Unlock() { memory_->UnlockMutex(&segment_->mutex); }

void Channel::ReclaimDeadReceivers() {
  for (int i = 0; i < kMaxReceivers; ++i) {
    ReceiverSlot& slot = segment_->slots[i];
    if (!slot.active || i == slot_) continue;
    if (!memory_->MarkHeldByOther(i)) slot.active = 0;
  }
}

int Channel::ReceiverCount() {
  if (!Lock(Clock::now() + kAdminLockWait)) return 0;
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
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const auto lock_deadline = std::max(deadline, start + kLockGrace);
  const int64_t deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  ChannelSegment* seg = segment_;
  bool busy = false;
  if (!Lock(lock_deadline, &busy)) return busy ? SendResult::kBusy : SendResult::kError;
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
      if (wake) memory_->WakeAll(&seg->data_seq);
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
    if (now >= deadline_ns) {
      Unlock();
      return SendResult::kNoRoom;
    }
    uint32_t seq = seg->space_seq.load();
    ++seg->send_waiters;
    Unlock();
    memory_->WaitWhileEqual(
        &seg->space_seq, seq,
        Clock::time_point(std::chrono::nanoseconds(std::min(deadline_ns, next_drop))));
    // The ring may have room by now; the lock is worth the grace again, as at the start.
    if (!Lock(std::max(deadline, Clock::now() + kLockGrace), &busy)) {
      // send_waiters stays one too high: it only costs a needless wake-up.
      return busy ? SendResult::kBusy : SendResult::kError;
    }
    --seg->send_waiters;
  }
}

bool Channel::Receive(std::string* message, std::chrono::milliseconds timeout) {
  message->clear();
  if (slot_ < 0) return false;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  ChannelSegment* seg = segment_;
  if (!Lock(std::max(deadline, start + kLockGrace))) return false;
  for (;;) {
    // Read the sequence before looking at the state, so a send or Interrupt() after the look
    // makes the wait below return at once.
    uint32_t seq = seg->data_seq.load();
    if (interrupted_.load()) {
      Unlock();
      return false;
    }
    ReceiverSlot& slot = seg->slots[slot_];
    if (slot.read_pos > seg->write_pos || seg->write_pos - slot.read_pos > kRingBytes) {
      slot.read_pos = seg->write_pos;  // a cursor nobody could have set by reading; start afresh
      ++slot.lost;
    }
    if (slot.read_pos < seg->write_pos) {
      int64_t payload = RecordSizeAt(seg, slot.read_pos);
      if (payload < 0) {
        // A damaged record: no later record can be found from here, so skip to the newest.
        slot.read_pos = seg->write_pos;
        ++slot.lost;
        continue;
      }
      message->resize(static_cast<size_t>(payload));
      RingRead(seg, slot.read_pos + kRecordHeader, message->data(), message->size());
      slot.read_pos += RecordBytes(message->size());
      slot.blocked_since_ns = 0;
      seg->space_seq.fetch_add(1);
      bool wake = seg->send_waiters > 0;
      Unlock();
      if (wake) memory_->WakeAll(&seg->space_seq);
      return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      Unlock();
      return false;
    }
    ++seg->recv_waiters;
    Unlock();
    memory_->WaitWhileEqual(&seg->data_seq, seq, deadline);
    if (!Lock(std::max(deadline, Clock::now() + kLockGrace))) return false;
    --seg->recv_waiters;
  }
}

void Channel::Interrupt() {
  interrupted_.store(true);
  segment_->data_seq.fetch_add(1);
  memory_->WakeAll(&segment_->data_seq);
}

}  // namespace ipc
