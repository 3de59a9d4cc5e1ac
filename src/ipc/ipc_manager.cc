/*
 * Implements the process's IPC endpoint. Send opens a sender channel named after the target's
 * client type for each packet, while StartReceiving runs a detached loop over this process's own
 * channel. Each message is parsed by FromWire and checked by Filtered, then answered as a query
 * through IpcQueryResponser or dispatched by IpcMsgHandler to the DispatchPool. State is held by
 * shared_ptr in the manager, the loop and posted query tasks, so they can outlive a Shutdown that
 * stops waiting. Start must come before StartReceiving, since the client type and elevation it
 * stores choose the channel and namespace.
 */
#include "ipc/ipc_manager.h"

#include <fmt/format.h>

#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "ipc/channel.h"
#include "platform/current_machine.h"
#include "sys/utils.h"

namespace ipc {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A response channel comes from another process; it must stay a bare channel name, so that it
// cannot pick another namespace ("Global\...") or leave the machine's object names.
bool IsPlainChannelName(const std::string& name) {
  // An empty name or one over 200 bytes is refused; "Global\X" fails on the backslash, and a space
  // (0x20) or any byte above 0x7E fails the range test.
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7E || c == '\\' || c == '/') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool IpcMsgHandler::Register(int32_t msg_id, MsgHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone and reports false through .second, so the first
  // registration for an id wins.
  return handlers_.emplace(msg_id, std::move(handler)).second;
}

// Held by the pool and by every worker through shared_ptr, so workers keep the queue and count
// alive after the pool is destroyed.
struct DispatchPool::Shared {
  std::mutex mutex;  // guards queue and threads
  std::deque<std::function<void()>> queue;
  int threads = 0;  // running workers
};

DispatchPool::DispatchPool() : shared_(std::make_shared<Shared>()) {}

bool DispatchPool::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Counts only tasks no worker has taken yet; with 8 workers busy and 256 waiting, the next task
  // is refused.
  if (shared_->queue.size() >= kMaxQueued) return false;
  shared_->queue.push_back(std::move(task));
  if (shared_->threads < kMaxThreads) {
    try {
      // The count rises only after the thread has started, so a failed start leaves it unchanged.
      std::thread(&DispatchPool::Work, shared_).detach();
      ++shared_->threads;
    } catch (const std::system_error&) {
      // Out of threads (a process limit): the running workers take the task; with none, drop it.
      if (shared_->threads == 0) {
        // The task was pushed at the back above and the lock is still held, so pop_back removes
        // exactly it.
        shared_->queue.pop_back();
        return false;
      }
    }
  }
  // The task may be queued without a new thread; running workers loop until the queue is empty, so
  // they take it.
  return true;
}

void DispatchPool::Work(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // Testing emptiness and lowering the count under the lock Post uses means a task pushed
      // meanwhile is either seen here or sees the lower count and starts a worker.
      if (shared->queue.empty()) {
        --shared->threads;
        return;
      }
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      // Runs outside the lock so Post and other workers are not held up; a std::exception is
      // logged and the worker goes on with the next task.
      task();
    } catch (const std::exception& e) {
      LOG("ipc handler failed: {}", e.what());
    }
  }
}

DispatchResult IpcMsgHandler::Dispatch(const IpcPacketPtr& packet, DispatchPool& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(packet->msg_id);
  if (it == handlers_.end()) return DispatchResult::kNoHandler;
  // The handler is copied into the task while the registry lock is held; the packet is shared by
  // pointer.
  return pool.Post([handler = it->second, packet] { handler(packet); }) ? DispatchResult::kPosted
                                                                        : DispatchResult::kDropped;
}

bool IpcQueryResponser::Register(int32_t query_id, QueryHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.emplace(query_id, std::move(handler)).second;
}

std::optional<QueryHandler> IpcQueryResponser::Find(int32_t query_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(query_id);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Filtered(const IpcPacket& packet, int32_t client_type,
                                    uint64_t self_pid) {
  // Tests run in order and the first failure gives the reason: a packet for 10008 received by
  // 10003 reports the target client whatever its pids.
  if (packet.to != client_type) return "Target client not matched.";
  // A missing to_process_id is rejected; 0 means any process of the target type, any other value
  // must equal self_pid.
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != self_pid)) {
    return "Target pid not matched.";
  }
  // An absent handle_self_ipc counts as false, so a packet this process sent to its own type is
  // skipped unless the sender asked otherwise.
  if (!packet.handle_self_ipc.value_or(false) && packet.from_process_id &&
      *packet.from_process_id == self_pid) {
    return "Skip self ipc message.";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

struct IpcManager::State {
  std::atomic<int32_t> client_type{kClientUnknown};
  std::atomic<bool> stopping{false};
  std::atomic<bool> elevated{false};
  std::atomic<uint64_t> self_pid{0};
  IpcMsgHandler handlers;
  IpcQueryResponser responder;
  DispatchPool pool;       // runs message and query handlers
  std::mutex stats_mutex;  // guards stats
  ReceiveStats stats;

  // Takes a pointer to a ReceiveStats member so one locked increment serves every counter, e.g.
  // Count(&ReceiveStats::queries).
  void Count(uint64_t ReceiveStats::*field) {
    std::lock_guard<std::mutex> lock(stats_mutex);
    ++(stats.*field);
  }
  // A flood drops many packets in a row; one line per doubling keeps the log readable.
  void CountDrop(int32_t msg_id) {
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> lock(stats_mutex);
      dropped = ++stats.dropped;
    }
    // x & (x - 1) is zero only for powers of two, so the 1st, 2nd, 4th and 8th drops are logged
    // while the 3rd and the 5th to 7th are not.
    if ((dropped & (dropped - 1)) == 0) {
      LOG("ipc handlers busy: dropped packet with msg_id {} ({} dropped so far)", msg_id, dropped);
    }
  }
};

// The receive loop's context, shared by the loop thread and the manager.
struct IpcManager::Receiver {
  // The manager's reference to the receiving channel; StopReceiver resets it, while the loop holds
  // its own.
  std::shared_ptr<Channel> channel;
  std::atomic<bool> stop{false};
  // Fulfilled by the loop as its last step; finished is its future, which StopReceiver waits on
  // with a time limit.
  std::promise<void> done;
  std::future<void> finished;
};

IpcManager& IpcManager::Instance() {
  // Allocated and never deleted, so its destructor never runs.
  static IpcManager* instance = new IpcManager();
  return *instance;
}

IpcManager::IpcManager() : state_(std::make_shared<State>()) {}

IpcManager::~IpcManager() { Shutdown(); }

void IpcManager::Start(int32_t client_type) {
  platform::Machine& machine = platform::Current();
  state_->client_type.store(client_type);
  state_->elevated.store(machine.IsElevated());
  state_->self_pid.store(machine.CurrentProcessId());
  // Clearing stopping lets a manager that was shut down send and receive again after a new Start.
  state_->stopping.store(false);
}

int32_t IpcManager::client_type() const { return state_->client_type.load(); }

bool IpcManager::stopping() const { return state_->stopping.load(); }

IpcPacketPtr IpcManager::MakePacket(int32_t to, int32_t msg_id, json data,
                                    bool handle_self_ipc) const {
  auto packet = std::make_shared<IpcPacket>();
  packet->from = state_->client_type.load();
  packet->to = to;
  packet->msg_id = msg_id;
  packet->data = std::move(data);
  packet->uac = state_->elevated.load();
  packet->handle_self_ipc = handle_self_ipc;
  packet->unique_id = utils::NewGuidText();
  packet->from_process_id = state_->self_pid.load();
  // 0 passes Filtered's pid test in every process of the target type.
  packet->to_process_id = 0;
  return packet;
}

bool IpcManager::Send(const IpcPacketPtr& packet, bool global) {
  if (!packet || state_->stopping.load()) return false;
  // A new sender channel per call, released when this shared_ptr goes out of scope.
  auto channel = Channel::Open(global ? platform::Namespace::kGlobal : platform::Namespace::kLocal,
                               ClientTypeName(packet->to), ChannelMode::kSender);
  if (!channel) return false;
  // A zero wait returns at once when the ring has no room; any result but kOk gives false.
  return channel->Send(ToWire(*packet), std::chrono::milliseconds(0)) == SendResult::kOk;
}

bool IpcManager::RegisterHandler(int32_t msg_id, MsgHandler handler) {
  return state_->handlers.Register(msg_id, std::move(handler));
}

bool IpcManager::RegisterQueryHandler(int32_t query_id, QueryHandler handler) {
  return state_->responder.Register(query_id, std::move(handler));
}

void IpcManager::ReceiveLoop(std::shared_ptr<State> state, std::shared_ptr<Receiver> receiver,
                             std::shared_ptr<Channel> channel) {
  std::string message;
  for (;;) {
    // Timing each receive tells a timeout of about kReceiveWait (2000 ms) from a failure that
    // returns at once.
    const auto began = Clock::now();
    bool got = channel->Receive(&message, kReceiveWait);
    // Checked before handling, so a message taken while stopping is discarded rather than
    // dispatched.
    if (state->stopping.load() || receiver->stop.load()) break;
    if (got) {
      HandleMessage(state, message);
    } else if (Clock::now() - began < std::chrono::milliseconds(1)) {
      // Only a broken channel answers at once without a message; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Let go of the channel before reporting the end, so that the manager's reference is the last
  // one and the channel closes inside Shutdown, not after the process may have exited.
  channel.reset();
  receiver->done.set_value();
}

void IpcManager::HandleMessage(const std::shared_ptr<State>& state, const std::string& message) {
  // Every message is counted as received before any test, and each path below adds exactly one
  // outcome counter, so received equals their sum.
  state->Count(&ReceiveStats::received);
  std::optional<IpcPacket> read = FromWire(message);
  if (!read) {
    state->Count(&ReceiveStats::malformed);
    return;
  }
  if (Filtered(*read, state->client_type.load(), state->self_pid.load())) {
    state->Count(&ReceiveStats::filtered);
    return;
  }
  auto packet = std::make_shared<IpcPacket>(std::move(*read));
  // A non-empty response_channel makes the packet a query even when a message handler exists for
  // its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    state->Count(&ReceiveStats::queries);
    RespondToQuery(state, packet);
    return;
  }
  switch (state->handlers.Dispatch(packet, state->pool)) {
    case DispatchResult::kPosted:
      state->Count(&ReceiveStats::dispatched);
      break;
    case DispatchResult::kNoHandler:
      state->Count(&ReceiveStats::unhandled);
      break;
    case DispatchResult::kDropped:
      state->CountDrop(packet->msg_id);
      break;
  }
}

void IpcManager::RespondToQuery(const std::shared_ptr<State>& state, const IpcPacketPtr& packet) {
  const json& data = packet->data;
  // Query data must be an object with an integer "query_id" and a "data" member; anything else is
  // ignored without a reply.
  if (!data.is_object()) return;
  auto id = data.find("query_id");
  auto query = data.find("data");
  if (id == data.end() || !id->is_number_integer() || query == data.end()) return;
  int64_t query_id = id->get<int64_t>();
  // The id is read as 64-bit first, so 4294967296 is rejected here instead of becoming 0 on the
  // cast.
  if (query_id < INT32_MIN || query_id > INT32_MAX) return;
  std::optional<QueryHandler> handler = state->responder.Find(static_cast<int32_t>(query_id));
  if (!handler || !IsPlainChannelName(*packet->response_channel)) return;
  // A missing uac counts as elevated and the reply goes to Global; uac false sends it to Local.
  const bool global = packet->uac.value_or(true);
  const bool posted =
      state->pool.Post([state, handler = std::move(*handler), packet, global, query = *query] {
        auto channel =
            Channel::Open(global ? platform::Namespace::kGlobal : platform::Namespace::kLocal,
                          *packet->response_channel, ChannelMode::kSender);
        if (!channel || state->stopping.load()) return;
        // The replace handler turns invalid UTF-8 in the handler's result into U+FFFD instead of
        // throwing.
        std::string text = handler(query).dump(-1, ' ', false, json::error_handler_t::replace);
        text.push_back('\0');
        channel->Send(text, std::chrono::milliseconds(0));
      });
  if (!posted) LOG("ipc handlers busy: dropped query {}", query_id);
}

bool IpcManager::StartReceiving() {
  const char* name = ClientTypeName(state_->client_type.load());
  // A type without a name has no channel to receive on; returning true lets InitIpc succeed for
  // it.
  if (std::string_view(name) == "UNKNOWN") return true;
  std::string error;
  std::shared_ptr<Channel> channel = Channel::Open(
      state_->elevated.load() ? platform::Namespace::kGlobal : platform::Namespace::kLocal, name,
      ChannelMode::kReceiver, &error);
  if (!channel) {
    LOG("ipc receiver not started: {}", error);
    return false;
  }

  auto receiver = std::make_shared<Receiver>();
  receiver->channel = std::move(channel);
  receiver->finished = receiver->done.get_future();
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  // A running receiver is stopped first, waiting up to kReceiveWait for its loop to end.
  if (receiver_) StopReceiver(kReceiveWait);
  receiver_ = receiver;
  // The loop holds the state and its own context, so a shutdown that stops waiting for it leaves
  // nothing dangling; the channel closes when the last holder lets go.
  std::thread(&IpcManager::ReceiveLoop, state_, receiver, receiver->channel).detach();
  return true;
}

void IpcManager::Shutdown(std::chrono::milliseconds wait) {
  // Set before taking the lock, so a loop that wakes sees it even while another thread holds
  // receiver_mutex_.
  state_->stopping.store(true);
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  if (receiver_) StopReceiver(wait);
}

void IpcManager::StopReceiver(std::chrono::milliseconds wait) {
  // Interrupt wakes a blocked Receive, and stop makes the woken loop exit instead of waiting
  // again.
  receiver_->stop.store(true);
  receiver_->channel->Interrupt();
  // The wait's result is ignored; after a timeout the loop may still run, holding its own channel
  // reference.
  receiver_->finished.wait_for(wait);
  receiver_->channel.reset();  // closes it now unless the loop is still running
  receiver_.reset();
}

ReceiveStats IpcManager::stats() const {
  std::lock_guard<std::mutex> lock(state_->stats_mutex);
  return state_->stats;
}

bool InitIpc(int32_t client_type) {
  IpcManager& manager = IpcManager::Instance();
  manager.Start(client_type);
  // The result is StartReceiving's, which is true also for a client type without a name.
  return manager.StartReceiving();
}

void UninitIpc() { IpcManager::Instance().Shutdown(std::chrono::milliseconds(4000)); }

}  // namespace ipc
