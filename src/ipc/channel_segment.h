#pragma once

// The layout of a channel's shared-memory segment. Internal to the channel kit; tests include it
// to act as a process that holds the segment's lock, or one that damages a record.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ipc/channel.h"
#include "platform/shared_memory.h"

namespace ipc {

inline constexpr uint64_t kSegmentMagic = 0x314E414843504950ull;  // "PIPCHAN1"
inline constexpr uint32_t kSegmentVersion = 1;
inline constexpr size_t kHeaderBytes = 4096;
inline constexpr size_t kSegmentBytes = kHeaderBytes + kRingBytes;
// Records in the ring: a header of two 32-bit words (payload size, kRecordMark), the payload, and
// padding to a multiple of 8 bytes.
inline constexpr uint32_t kRecordMark = 0x21475352;  // "RSG!"
inline constexpr size_t kRecordHeader = 8;

struct ReceiverSlot {
  uint32_t active;
  uint32_t pid;  // informational: who holds the slot
  uint64_t read_pos;
  int64_t blocked_since_ns;  // when this receiver's backlog first kept a sender out; 0 = not
  uint64_t lost;
};

struct ChannelSegment {
  std::atomic<uint64_t> magic;  // written last by the initialiser
  uint32_t version;
  uint32_t ring_bytes;
  platform::SharedMutex mutex;      // robust, process-shared; guards every member below
  std::atomic<uint32_t> data_seq;   // futex: bumped on every send (and Interrupt)
  std::atomic<uint32_t> space_seq;  // futex: bumped when receivers free room
  uint32_t recv_waiters;
  uint32_t send_waiters;
  uint64_t write_pos;  // total bytes ever written; offsets are write_pos % ring_bytes
  ReceiverSlot slots[kMaxReceivers];

  uint8_t* ring() { return reinterpret_cast<uint8_t*>(this) + kHeaderBytes; }
};
static_assert(sizeof(ChannelSegment) <= kHeaderBytes);

}  // namespace ipc
