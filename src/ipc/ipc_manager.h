#pragma once

// The process's IPC endpoint: sends packets to other processes of the product family and receives
// the packets addressed to this process on the channel of its own client type, handing each to
// the handler registered for its message id on a small pool of threads (DispatchPool).
//
// Start-up:   ipc::InitIpc(ipc::kClientInstaller);   // Start + StartReceiving
// Shutdown:   ipc::UninitIpc();                        // Shutdown(4000 ms)
// Peers and tests may create their own IpcManager instead of the process-wide one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ipc/client_type.h"
#include "ipc/ipc_packet.h"

namespace ipc {

class Channel;

using IpcPacketPtr = std::shared_ptr<IpcPacket>;
// Runs on a thread of the endpoint's DispatchPool; the result is ignored.
using MsgHandler = std::function<bool(IpcPacketPtr)>;
// Runs on a thread of the endpoint's DispatchPool; its result is sent back on the packet's
// response channel.
using QueryHandler = std::function<nlohmann::json(const nlohmann::json&)>;

// Runs received packets' handlers on a few threads. Packets come from other processes at any
// rate, so neither the threads nor the waiting work may grow with them: what does not fit is
// refused, and the caller drops the packet. Threads start when work arrives and end when none is
// left, so an idle endpoint holds none; they hold the pool's state, so destroying the pool while
// handlers run is safe (queued work still runs). Thread-safe.
class DispatchPool {
 public:
  static constexpr int kMaxThreads = 8;
  static constexpr size_t kMaxQueued = 256;  // waiting for a thread, beyond the running ones

  DispatchPool();
  // False (and `task` is dropped unrun) when kMaxQueued tasks already wait, or when no thread
  // runs and none can be started. A task that throws is logged and forgotten.
  bool Post(std::function<void()> task);

 private:
  struct Shared;
  static void Work(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

enum class DispatchResult {
  kPosted,     // the handler will run on the pool
  kNoHandler,  // nothing registered for the message id
  kDropped,    // the pool was full
};

// Message id → handler. Thread-safe; there is no removal.
class IpcMsgHandler {
 public:
  // False (and the existing handler stays) when `msg_id` already has one.
  bool Register(int32_t msg_id, MsgHandler handler);
  // Under the registry lock: finds the handler of packet->msg_id and posts it to `pool`.
  DispatchResult Dispatch(const IpcPacketPtr& packet, DispatchPool& pool);

 private:
  std::mutex mutex_;  // guards handlers_
  std::map<int32_t, MsgHandler> handlers_;
};

// Query id → query handler. Thread-safe; there is no removal.
class IpcQueryResponser {
 public:
  bool Register(int32_t query_id, QueryHandler handler);
  std::optional<QueryHandler> Find(int32_t query_id);

 private:
  std::mutex mutex_;  // guards handlers_
  std::map<int32_t, QueryHandler> handlers_;
};

// The reason a received packet is dropped before dispatch, or nullopt when it passes. `self_pid`
// is this process's id. Order: target client, target pid, self message.
std::optional<std::string> Filtered(const IpcPacket& packet, int32_t client_type,
                                    uint64_t self_pid);

// What the receive loop did with the packets it got; for diagnostics and tests.
struct ReceiveStats {
  uint64_t received = 0;    // messages taken from the channel
  uint64_t malformed = 0;   // not JSON or not a packet
  uint64_t filtered = 0;    // dropped by Filtered
  uint64_t queries = 0;     // went to the query responder
  uint64_t unhandled = 0;   // no handler for the message id
  uint64_t dispatched = 0;  // handed to the handler pool
  uint64_t dropped = 0;     // had a handler, but the pool was full (logged)
};

class IpcManager {
 public:
  // The process-wide endpoint, created on first use and never destroyed (handler threads may
  // outlive every scope).
  static IpcManager& Instance();

  IpcManager();
  // Stops receiving (as Shutdown) when still running.
  ~IpcManager();
  IpcManager(const IpcManager&) = delete;
  IpcManager& operator=(const IpcManager&) = delete;

  // Sets the process's own client type, clears `stopping` and reads the elevation once (it
  // decides the receive namespace and the packets' "uac"). Call before sending or receiving.
  void Start(int32_t client_type);
  int32_t client_type() const;
  bool stopping() const;

  // A packet from this process to `to`: uac, a new unique_id, from_process_id = this process,
  // to_process_id = 0 (any process), no response channel.
  IpcPacketPtr MakePacket(int32_t to, int32_t msg_id, nlohmann::json data,
                          bool handle_self_ipc) const;

  // Opens a sending channel named after packet->to in the Global (`global`) or Local namespace,
  // sends the wire text without waiting for room, closes the channel. False when stopping, when
  // nobody receives there, or when the channel cannot be used. Any thread.
  bool Send(const IpcPacketPtr& packet, bool global);

  bool RegisterHandler(int32_t msg_id, MsgHandler handler);
  bool RegisterQueryHandler(int32_t query_id, QueryHandler handler);

  // Opens the receiving channel of this process's client type (Global when elevated, else Local)
  // and starts the receive loop on a thread of its own; a previous receiver is closed first. Does
  // nothing (true) when the type's name is "UNKNOWN"; false when the channel cannot be opened.
  bool StartReceiving();

  // Sets `stopping`, wakes the receive loop, waits up to `wait` for it to end and closes the
  // receiving channel. Handlers already posted run on.
  void Shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(4000));

  ReceiveStats stats() const;

  // The receive loop's wait for one message. The loop ends within one wait after `stopping` is
  // set even when nothing wakes it.
  static constexpr std::chrono::milliseconds kReceiveWait{2000};

 private:
  struct State;
  struct Receiver;

  static void ReceiveLoop(std::shared_ptr<State> state, std::shared_ptr<Receiver> receiver,
                          std::shared_ptr<Channel> channel);
  void StopReceiver(std::chrono::milliseconds wait);  // with receiver_mutex_ held
  static void HandleMessage(const std::shared_ptr<State>& state, const std::string& message);
  static void RespondToQuery(const std::shared_ptr<State>& state, const IpcPacketPtr& packet);

  std::shared_ptr<State> state_;  // shared with the receive loop and responder threads
  std::mutex receiver_mutex_;     // guards receiver_
  std::shared_ptr<Receiver> receiver_;
};

// Start-up's step: IpcManager::Instance().Start(client_type) and StartReceiving().
bool InitIpc(int32_t client_type);
// Shutdown's step: IpcManager::Instance().Shutdown(4000 ms).
void UninitIpc();

}  // namespace ipc
