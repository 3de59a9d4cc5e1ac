#pragma once

// Named shared-memory message channels.
//
// A channel is a POSIX shared-memory segment holding one ring buffer of messages. Any number of
// processes open it for sending; up to kMaxReceivers open it for receiving at the same time. Every
// receiver gets every message that was sent after it started receiving, in the order the sends
// took the channel's lock (so one sender's messages arrive in its own order).
//
// Rules that peers rely on:
// - A send fails at once (kNoReceiver) when nobody receives on the channel; it then prints
//   "fail: send, there is no receiver on this connection." to standard error.
// - A send waits at most its time-out for room in the ring; with time-out 0 it never waits
//   (kNoRoom when the message does not fit).
// - A receiver whose process died frees its slot by itself: each receiver holds an open-file-
//   description lock on a byte of the segment, which the kernel drops when the process dies, and
//   every send reclaims slots whose lock is gone. A dead receiver never holds messages back.
// - Stall rule: a live receiver that keeps a sender from finding room, and has not taken a message
//   for kStallLimit since that first happened, loses its whole backlog (its cursor jumps to the
//   newest message and lost_messages() grows). A receiver that reads slowly but steadily is never
//   dropped; a receiver that stops reading holds the others back for at most kStallLimit.
// - Idle receivers sleep on a futex in the segment; they never spin.
// - The segment is locked with a process-shared robust mutex, so a process killed while holding
//   it does not block the others. A live process that keeps it does not block them for long
//   either: every wait for it is bounded (a send by its time-out, but never less than
//   kLockGrace, so that ordinary contention between senders does not fail a send with time-out
//   0; the result is then kBusy). The last process to close a channel removes the segment.
// - A segment that another user made, or that others may read or write, is refused at open: its
//   maker could read and forge our messages.
// - A damaged record (a header claiming more bytes than were sent) costs a receiver the messages
//   up to the newest one, as the stall rule does; it never stops the receiver for good.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "platform/shared_memory.h"

namespace ipc {

// Largest message a channel carries. Larger sends are refused with kTooLarge.
inline constexpr size_t kMaxMessageBytes = 2u << 20;
// Size of the ring buffer in each channel segment.
inline constexpr size_t kRingBytes = 4u << 20;
inline constexpr int kMaxReceivers = 32;
inline constexpr std::chrono::milliseconds kStallLimit{500};
// The least time a send or receive waits for the segment's lock (see above).
inline constexpr std::chrono::milliseconds kLockGrace{200};

enum class ChannelMode { kSender, kReceiver };

enum class SendResult {
  kOk,
  kNoReceiver,  // nobody receives on the channel
  kNoRoom,      // the ring stayed full for the whole time-out
  kTooLarge,    // size > kMaxMessageBytes
  kNotSender,   // the channel was opened for receiving
  kBusy,        // another live process kept the segment's lock for the whole wait
  kError,       // the segment is unusable (its lock could not be recovered)
};

const char* SendResultText(SendResult result);

struct ChannelSegment;  // shared-memory layout, channel.cc

// One open channel. A Channel object is used by one thread at a time, except Interrupt(), which
// any thread may call while another waits in Receive().
class Channel {
 public:
  // Opens the channel of this machine named `name` in namespace `ns` (the segment comes from
  // platform::Current()). nullptr and *error (when given) on failure.
  static std::unique_ptr<Channel> Open(platform::Namespace ns, std::string_view name,
                                       ChannelMode mode, std::string* error = nullptr);
  // Opens a channel by its host shared-memory object name ("/..."), for tools and tests that have
  // no machine.
  static std::unique_ptr<Channel> OpenShm(const std::string& shm_name, ChannelMode mode,
                                          std::string* error = nullptr);

  ~Channel();  // a receiver frees its slot; the last user removes the segment
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends `size` bytes as one message. See the rules above for the results.
  SendResult Send(const void* data, size_t size, std::chrono::milliseconds timeout);
  SendResult Send(std::string_view message, std::chrono::milliseconds timeout) {
    return Send(message.data(), message.size(), timeout);
  }

  // Receiver only: waits up to `timeout` for the next message and stores it in *message. False on
  // time-out, after Interrupt(), when the segment's lock stays held (see kLockGrace), or when the
  // channel was opened for sending (*message is then left empty).
  bool Receive(std::string* message, std::chrono::milliseconds timeout);

  // Makes the current and every later Receive() on this object return false at once.
  void Interrupt();

  // Number of live receivers now (dead ones are reclaimed first).
  int ReceiverCount();
  // Messages this receiver lost to the stall rule or to damaged records.
  uint64_t lost_messages() const;

  const std::string& shm_name() const { return shm_name_; }
  ChannelMode mode() const { return mode_; }

 private:
  Channel(std::unique_ptr<platform::SharedMemory> memory, ChannelMode mode, uint32_t pid);

  static std::unique_ptr<Channel> Attach(std::unique_ptr<platform::SharedMemory> memory,
                                         ChannelMode mode, uint32_t pid, std::string* error);
  // Takes the segment's lock, waiting at most until `deadline`, and repairs what a holder that
  // died inside left behind. False when it timed out (*busy set) or the lock is unusable.
  bool Lock(platform::SharedDeadline deadline, bool* busy = nullptr);
  void Unlock();
  void ReclaimDeadReceivers();

  std::unique_ptr<platform::SharedMemory> memory_;
  std::string shm_name_;
  ChannelMode mode_;
  uint32_t pid_;                       // this process, recorded in the receiver slot
  ChannelSegment* segment_ = nullptr;  // inside memory_
  int slot_ = -1;                      // receiver slot
  std::atomic<bool> interrupted_{false};
};

}  // namespace ipc
