/*
 * Tests the IPC endpoint: client-type names, the JSON wire form of packets and its refusal of
 * malformed input, and the filter that decides which packets a receiver keeps. It also tests a
 * running IpcManager receiving on a shared-memory channel. The fixture starts an installer
 * endpoint on a non-elevated test machine and opens a raw sender to its channel, so tests can
 * inject exact wire text. Handlers run on a dispatch pool, so tests send a sentinel packet last
 * and wait until the manager's counters account for every received packet before checking them.
 * Further cases cover shutdown, flooding, a machine without shared memory, and the choice of
 * namespace.
 */
#include "ipc/ipc_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

using ipc::Channel;
using ipc::ChannelMode;
using ipc::IpcManager;
using ipc::IpcPacket;
using ipc::IpcPacketPtr;
using nlohmann::json;
using std::chrono::milliseconds;

// Packets that reached a handler, waited for by the test thread.
class Inbox {
 public:
  // Each handler appends (tag, packet) under the mutex and wakes any WaitForCount; the tag tells
  // tests which registration ran.
  ipc::MsgHandler Handler(std::string tag) {
    return [this, tag](IpcPacketPtr packet) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.emplace_back(tag, std::move(packet));
      changed_.notify_all();
      return true;
    };
  }
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when fewer than count packets arrive within kLongWait; the predicate also absorbs
    // spurious wakeups.
    return changed_.wait_for(lock, pelorin_test::kLongWait, [&] { return got_.size() >= count; });
  }
  std::vector<std::pair<std::string, IpcPacketPtr>> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can inspect it while handlers keep appending.
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, IpcPacketPtr>> got_;
};

TEST(ClientTypeTest, Names) {
  EXPECT_STREQ(ipc::ClientTypeName(10008), "Installer");
  EXPECT_STREQ(ipc::ClientTypeName(20001), "PcqrvSdk");
  EXPECT_STREQ(ipc::ClientTypeName(70001), "Netbar");
  EXPECT_STREQ(ipc::ClientTypeName(0), "UNKNOWN");
  // Ids between the known ones, such as 10007 next to 10008, are UNKNOWN too.
  EXPECT_STREQ(ipc::ClientTypeName(10007), "UNKNOWN");
  EXPECT_STREQ(ipc::ClientTypeName(12345), "UNKNOWN");
}

TEST(IpcPacketTest, WireFormIsCompactSortedWithTerminatingNul) {
  IpcPacket packet;
  packet.from = 10008;
  packet.to = 20001;
  packet.msg_id = 80001;
  packet.data = {{"pkgname", "演示"}, {"a", 1}};
  packet.to_process_id = 0;
  packet.handle_self_ipc = false;
  const std::string wire = ipc::ToWire(packet);
  // Keys come out alphabetically sorted with no spaces, non-ASCII text stays as raw UTF-8, and one
  // NUL ends the message.
  EXPECT_EQ(wire, std::string("{\"data\":{\"a\":1,\"pkgname\":\"演示\"},\"from\":10008,"
                              "\"handle_self_ipc\":false,\"msg_id\":80001,\"to\":20001,"
                              "\"to_process_id\":0}") +
                      '\0');
  // Parsing stops at the NUL, so the bytes after it are ignored.
  std::optional<IpcPacket> back = ipc::FromWire(wire + "trailing bytes after the NUL");
  ASSERT_TRUE(back);
  EXPECT_EQ(ipc::ToJson(*back), ipc::ToJson(packet));
  // Fields absent from the wire read back as uac false and no response channel.
  EXPECT_FALSE(back->uac);
  EXPECT_FALSE(back->response_channel);
}

TEST(IpcPacketTest, MalformedMessagesAreRefused) {
  const std::string good = R"({"from":1,"to":10008,"msg_id":5,"data":null})";
  ASSERT_TRUE(ipc::FromWire(good));
  // Deep but allowed, with brackets inside strings that do not count.
  const std::string nested = std::string(100, '[') + "\"[[[{{{\\\"[[\"" + std::string(100, ']');
  ASSERT_TRUE(ipc::FromWire(R"({"from":1,"to":10008,"msg_id":5,"data":)" + nested + "}"));
  // 4294977304 is 2^32 + 10008, so cutting it to 32 bits would turn it into the installer's id.
  // 1e300 is a number but not an integer id. 129 nested brackets are refused, while the 100 above
  // were accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"from\":1,"},
      {"empty", ""},
      {"array", "[1,2]"},
      {"missing data", R"({"from":1,"to":10008,"msg_id":5})"},
      {"missing msg_id", R"({"from":1,"to":10008,"data":{}})"},
      {"from not a number", R"({"from":"1","to":10008,"msg_id":5,"data":{}})"},
      {"to out of range", R"({"from":1,"to":4294977304,"msg_id":5,"data":{}})"},
      {"msg_id huge float", R"({"from":1,"to":10008,"msg_id":1e300,"data":{}})"},
      {"uac not a boolean", R"({"from":1,"to":10008,"msg_id":5,"data":{},"uac":"yes"})"},
      {"pid not a number", R"({"from":1,"to":10008,"msg_id":5,"data":{},"to_process_id":"0"})"},
      {"1 MiB text", std::string(1 << 20, 'A')},
      {"1 MiB of nesting", std::string(1 << 20, '[')},
      {"nested too deep", std::string(129, '[') + std::string(129, ']')},
  };
  for (const auto& [what, text] : cases) {
    // Each failure names its case, so a wrong acceptance is easy to find.
    EXPECT_FALSE(ipc::FromWire(text)) << what;
  }
}

TEST(FilterTest, OrderAndReasons) {
  constexpr uint64_t kSelf = 4242;
  // Builds a packet from only the fields Filtered reads: target client, target pid, sender pid and
  // handle_self_ipc.
  auto packet = [](int32_t to, std::optional<uint64_t> to_pid, std::optional<uint64_t> from_pid,
                   std::optional<bool> self) {
    IpcPacket p;
    p.to = to;
    p.to_process_id = to_pid;
    p.from_process_id = from_pid;
    p.handle_self_ipc = self;
    return p;
  };
  struct Case {
    IpcPacket packet;
    // nullopt means the packet is kept; otherwise this is the exact reason text Filtered returns.
    std::optional<std::string> reason;
  } cases[] = {
      {packet(10008, 0, 1, std::nullopt), std::nullopt},
      {packet(10008, kSelf, 1, std::nullopt), std::nullopt},
      {packet(20001, 0, 1, std::nullopt), "Target client not matched."},
      {packet(20001, std::nullopt, kSelf, std::nullopt), "Target client not matched."},
      {packet(10008, std::nullopt, 1, std::nullopt), "Target pid not matched."},
      {packet(10008, 7, 1, std::nullopt), "Target pid not matched."},
      {packet(10008, 0, kSelf, std::nullopt), "Skip self ipc message."},
      {packet(10008, 0, kSelf, false), "Skip self ipc message."},
      {packet(10008, 0, kSelf, true), std::nullopt},
      {packet(10008, 0, std::nullopt, std::nullopt), std::nullopt},
  };
  // The cases show the order of the checks. A wrong target client wins even when the sender is
  // this process. A target pid must be 0 or this process, and a missing one fails. A packet from
  // this process passes only with handle_self_ipc true, and an unknown sender pid passes.
  for (const Case& c : cases) {
    EXPECT_EQ(ipc::Filtered(c.packet, 10008, kSelf), c.reason) << ipc::ToJson(c.packet).dump();
  }
}

// An installer endpoint (10008) receiving on a fresh machine, and a raw sender to its channel.
class IpcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine is not elevated, so the receiver sits in the local namespace.
    manager_.Start(ipc::kClientInstaller);
    ASSERT_TRUE(manager_.StartReceiving());
    raw_ = Channel::Open(platform::Namespace::kLocal, "Installer", ChannelMode::kSender);
    ASSERT_TRUE(raw_);
    // One receiver on the channel shows the manager is listening before any test sends.
    ASSERT_EQ(raw_->ReceiverCount(), 1);
  }

  void SendRaw(const std::string& text) {
    std::string wire = text;
    // Wire messages end in a NUL, as ToWire produces them.
    wire.push_back('\0');
    ASSERT_EQ(raw_->Send(wire, pelorin_test::kLongWait), ipc::SendResult::kOk);
  }
  static std::string PacketText(int32_t to, int32_t msg_id, const std::string& extra = "") {
    // The sender is 10001, and the data is {"n": msg_id}, so a handler can tell which packet it
    // got.
    return "{\"from\":10001,\"to\":" + std::to_string(to) +
           ",\"msg_id\":" + std::to_string(msg_id) + ",\"data\":{\"n\":" + std::to_string(msg_id) +
           "}" + extra + "}";
  }
  // Every packet sent before the sentinel has been through the loop once the sentinel's handler
  // runs; the loop counts the sentinel itself just after starting its handler.
  void SendSentinelAndWait(Inbox* inbox, size_t expected_total) {
    SendRaw(PacketText(10008, 99, ",\"to_process_id\":0"));
    // The handler count alone is not enough, since the counters can lag the handler. The loop
    // below waits until they add up to received, giving up after kLongWait.
    ASSERT_TRUE(inbox->WaitForCount(expected_total));
    const auto deadline = std::chrono::steady_clock::now() + pelorin_test::kLongWait;
    while (!AllClassified(manager_.stats()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  static bool AllClassified(const ipc::ReceiveStats& s) {
    // Once processed, each received packet lands in exactly one of these counters.
    return s.malformed + s.filtered + s.queries + s.unhandled + s.dispatched + s.dropped ==
           s.received;
  }

  pelorin_test::TestMachine machine_{{{"elevated", false}}};
  IpcManager manager_;
  std::unique_ptr<Channel> raw_;
};

TEST_F(IpcManagerTest, DispatchAndFilters) {
  Inbox inbox;
  ASSERT_TRUE(manager_.RegisterHandler(50001, inbox.Handler("50001")));
  ASSERT_TRUE(manager_.RegisterHandler(99, inbox.Handler("sentinel")));

  SendRaw(PacketText(10008, 50001, ",\"to_process_id\":0"));  // reaches its handler
  SendRaw(PacketText(10008, 50001));                          // no to_process_id: dropped
  SendRaw(PacketText(20001, 50001, ",\"to_process_id\":0"));  // another client's packet
  SendRaw(PacketText(10008, 50002, ",\"to_process_id\":0"));  // no handler
  // The response_channel makes this a query: it is counted under queries and not passed to the
  // 50001 handler.
  SendRaw(PacketText(10008, 50001, ",\"to_process_id\":0,\"response_channel\":\"Reply\""));
  SendSentinelAndWait(&inbox, 2);

  auto got = inbox.got();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> tags = {got[0].first, got[1].first};
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("50001", "sentinel"));
  for (const auto& [tag, packet] : got) {
    if (tag == "50001") {
      EXPECT_EQ(packet->from, 10001);
      EXPECT_EQ(packet->data, json({{"n", 50001}}));
    }
  }
  ipc::ReceiveStats stats = manager_.stats();
  // Five packets sent plus the sentinel. The two filtered ones are the packet without
  // to_process_id and the packet for 20001.
  EXPECT_EQ(stats.received, 6u);
  EXPECT_EQ(stats.filtered, 2u);
  EXPECT_EQ(stats.unhandled, 1u);
  EXPECT_EQ(stats.queries, 1u);
  EXPECT_EQ(stats.dispatched, 2u);
}

TEST_F(IpcManagerTest, MalformedPacketsAreDroppedAndTheLoopGoesOn) {
  Inbox inbox;
  ASSERT_TRUE(manager_.RegisterHandler(99, inbox.Handler("sentinel")));
  SendRaw("{not json");
  SendRaw(R"({"from":1,"to":10008,"msg_id":99,"to_process_id":0})");  // no "data"
  SendRaw(std::string(1 << 20, 'x'));
  SendRaw("[" + std::string(1 << 20, '[') + "]");
  SendSentinelAndWait(&inbox, 1);
  EXPECT_EQ(inbox.got().size(), 1u);
  // All four are counted: bad JSON, no data member, 1 MiB of text and 1 MiB of nesting. The
  // sentinel after them is still handled.
  EXPECT_EQ(manager_.stats().malformed, 4u);
}

TEST_F(IpcManagerTest, PacketsToItselfNeedHandleSelfIpc) {
  Inbox inbox;
  ASSERT_TRUE(manager_.RegisterHandler(7, inbox.Handler("plain")));
  ASSERT_TRUE(manager_.RegisterHandler(8, inbox.Handler("self")));
  ASSERT_TRUE(manager_.RegisterHandler(99, inbox.Handler("sentinel")));
  // A packet the manager sends to its own client type comes back to its own receiver; without
  // handle_self_ipc it is filtered as self IPC.
  ASSERT_TRUE(manager_.Send(manager_.MakePacket(ipc::kClientInstaller, 7, {}, false), false));
  ASSERT_TRUE(manager_.Send(manager_.MakePacket(ipc::kClientInstaller, 8, {}, true), false));
  // Only message 8 can reach a handler at this point, so this waits for it before the sentinel
  // goes out.
  ASSERT_TRUE(inbox.WaitForCount(1));
  SendSentinelAndWait(&inbox, 2);
  auto got = inbox.got();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> tags = {got[0].first, got[1].first};
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("self", "sentinel"));
  EXPECT_EQ(manager_.stats().filtered, 1u);
}

TEST_F(IpcManagerTest, MadePacketsCarryIdentity) {
  IpcPacketPtr packet = manager_.MakePacket(20001, 80001, {{"k", "v"}}, false);
  EXPECT_EQ(packet->from, 10008);
  EXPECT_EQ(packet->uac, false);
  // 0 addresses any process of the target client.
  EXPECT_EQ(packet->to_process_id, 0u);
  EXPECT_EQ(packet->from_process_id, platform::Current().CurrentProcessId());
  EXPECT_FALSE(packet->response_channel);
  ASSERT_TRUE(packet->unique_id);
  // Uppercase hex in 8-4-4-4-12 groups.
  EXPECT_THAT(
      *packet->unique_id,
      ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
  // Each made packet gets a fresh id.
  EXPECT_NE(manager_.MakePacket(20001, 80001, {}, false)->unique_id, packet->unique_id);
}

TEST_F(IpcManagerTest, SecondHandlerForAnIdIsRefused) {
  Inbox inbox;
  EXPECT_TRUE(manager_.RegisterHandler(50001, inbox.Handler("first")));
  EXPECT_FALSE(manager_.RegisterHandler(50001, inbox.Handler("second")));
  SendRaw(PacketText(10008, 50001, ",\"to_process_id\":0"));
  ASSERT_TRUE(inbox.WaitForCount(1));
  // The refused registration leaves the first handler in place.
  EXPECT_EQ(inbox.got()[0].first, "first");
}

TEST_F(IpcManagerTest, QueryIsAnsweredOnTheResponseChannel) {
  Inbox inbox;
  ASSERT_TRUE(manager_.RegisterHandler(60, inbox.Handler("message")));
  ASSERT_TRUE(manager_.RegisterHandler(99, inbox.Handler("sentinel")));
  // A query handler receives the inner data of a query and returns the answer body.
  ASSERT_TRUE(manager_.RegisterQueryHandler(3, [](const json& query) {
    return json{{"echo", query}};
  }));
  auto reply = Channel::Open(platform::Namespace::kLocal, "ReplyProbe", ChannelMode::kReceiver);
  ASSERT_TRUE(reply);
  // Message id 60 has a message handler, but the response_channel makes this a query: query_id 3
  // selects the query handler, and the inner [1,2] is its input.
  SendRaw(R"({"from":10001,"to":10008,"msg_id":60,"to_process_id":0,"uac":false,)"
          R"("response_channel":"ReplyProbe","data":{"query_id":3,"data":[1,2]}})");
  std::string answer;
  ASSERT_TRUE(reply->Receive(&answer, pelorin_test::kLongWait));
  // The answer is the handler's JSON, compact and NUL-terminated, with no packet envelope around
  // it.
  EXPECT_EQ(answer, std::string("{\"echo\":[1,2]}") + '\0');
  // A response channel that tries to leave its namespace gets no answer.
  SendRaw(R"({"from":10001,"to":10008,"msg_id":60,"to_process_id":0,"uac":false,)"
          R"("response_channel":"..\\Global\\ReplyProbe","data":{"query_id":3,"data":1}})");
  // The escaping query is still counted, so once the sentinel and counters settle it has been
  // processed, and the silence on the reply channel means something.
  SendSentinelAndWait(&inbox, 1);
  EXPECT_FALSE(reply->Receive(&answer, milliseconds(200)));
  ASSERT_EQ(inbox.got().size(), 1u);  // queries never reach message handlers
  EXPECT_EQ(inbox.got()[0].first, "sentinel");
  EXPECT_EQ(manager_.stats().queries, 2u);
}

TEST_F(IpcManagerTest, ShutdownStopsSendingAndReceiving) {
  auto watcher = Channel::Open(platform::Namespace::kLocal, "AppStore", ChannelMode::kReceiver);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(manager_.Send(manager_.MakePacket(ipc::kClientAppStore, 10003, {}, true), false));
  const auto start = std::chrono::steady_clock::now();
  manager_.Shutdown();
  // Shutdown does not sit out a full receive wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, IpcManager::kReceiveWait);
  EXPECT_TRUE(manager_.stopping());
  EXPECT_FALSE(manager_.Send(manager_.MakePacket(ipc::kClientAppStore, 10003, {}, true), false));
  std::string message;
  // The packet sent before shutdown still arrives; nothing after it does.
  ASSERT_TRUE(watcher->Receive(&message, pelorin_test::kLongWait));  // the one before shutdown
  EXPECT_FALSE(watcher->Receive(&message, milliseconds(100)));
  EXPECT_EQ(raw_->ReceiverCount(), 0);  // the receiving channel is closed
}

TEST_F(IpcManagerTest, FloodRunsOnABoundedPoolAndDropsTheExcess) {
  // Every handler blocks until released, so nothing leaves the pool while the flood arrives.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // most records the peak number of handlers running at once; done counts finished handlers.
  int running = 0, most = 0, done = 0;
  ASSERT_TRUE(manager_.RegisterHandler(5, [&](IpcPacketPtr) {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++running);
    changed.wait(lock, [&] { return released; });
    --running;
    ++done;
    changed.notify_all();
    return true;
  }));
  constexpr size_t kFlood = 2000;
  const std::string packet = PacketText(10008, 5, ",\"to_process_id\":0");
  // 2000 packets arrive while every handler stays blocked, so the pool fills and the rest are
  // dropped.
  for (size_t i = 0; i < kFlood; ++i) SendRaw(packet);
  const auto deadline = std::chrono::steady_clock::now() + pelorin_test::kLongWait;
  // Polls until all 2000 are counted as received, up to kLongWait.
  while (manager_.stats().received < kFlood && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ipc::ReceiveStats stats = manager_.stats();
  ASSERT_EQ(stats.received, kFlood);
  EXPECT_EQ(stats.dispatched + stats.dropped, kFlood);
  // While every handler is blocked, the pool can accept at most one packet per thread plus a full
  // queue.
  EXPECT_LE(stats.dispatched, ipc::DispatchPool::kMaxThreads + ipc::DispatchPool::kMaxQueued);
  EXPECT_GT(stats.dropped, 0u);

  std::unique_lock<std::mutex> lock(mutex);
  // Concurrency never went past the pool's thread limit.
  EXPECT_LE(most, ipc::DispatchPool::kMaxThreads);
  released = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, pelorin_test::kLongWait,
                               [&] { return done == int(stats.dispatched); }));
  lock.unlock();
  // The endpoint is not worn out: the next packet is handled again.
  SendRaw(packet);
  lock.lock();
  // done is compared with the snapshot, so this waits for exactly one more handler run.
  EXPECT_TRUE(changed.wait_for(lock, pelorin_test::kLongWait,
                               [&] { return done == int(stats.dispatched) + 1; }));
}

// The channel's segments come from the machine, so a machine that cannot give one makes the
// endpoint fail cleanly.
class NoSharedMemory : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Every segment request fails with kErrorNotEnoughMemory and a detail text, which Channel::Open
  // hands back through its error argument.
  std::unique_ptr<platform::SharedMemory> OpenSharedMemory(platform::Namespace, std::string_view,
                                                           size_t,
                                                           const platform::SharedMemoryInit&,
                                                           platform::WinError* error,
                                                           std::string* detail) override {
    *error = platform::kErrorNotEnoughMemory;
    // detail may be null.
    if (detail) *detail = "no segments on this machine";
    return nullptr;
  }
};

TEST(IpcManagerMachineTest, NoSegmentMeansNoReceivingAndFailedSends) {
  pelorin_test::TestMachine machine({{"elevated", false}});
  // Puts the failing wrapper over the test machine for this scope, so the manager and channels
  // made below go through it.
  platform::ScopedMachine scoped(std::make_unique<NoSharedMemory>(&machine.machine()));
  IpcManager manager;
  manager.Start(ipc::kClientInstaller);
  // Without a segment there is no receiving channel.
  EXPECT_FALSE(manager.StartReceiving());
  EXPECT_FALSE(manager.Send(manager.MakePacket(ipc::kClientAppStore, 1, {}, false), false));
  std::string error;
  EXPECT_FALSE(
      Channel::Open(platform::Namespace::kLocal, "AppStore", ChannelMode::kSender, &error));
  EXPECT_EQ(error, "no segments on this machine");
}

TEST(IpcManagerNamespaceTest, ElevatedProcessReceivesInGlobalNamespace) {
  pelorin_test::TestMachine machine({{"elevated", true}});
  IpcManager manager;
  manager.Start(ipc::kClientInstaller);
  ASSERT_TRUE(manager.StartReceiving());
  // When the process is elevated, the receiver is in the global namespace only.
  auto global = Channel::Open(platform::Namespace::kGlobal, "Installer", ChannelMode::kSender);
  auto local = Channel::Open(platform::Namespace::kLocal, "Installer", ChannelMode::kSender);
  EXPECT_EQ(global->ReceiverCount(), 1);
  EXPECT_EQ(local->ReceiverCount(), 0);
  // An elevated endpoint marks its packets with uac true.
  EXPECT_EQ(manager.MakePacket(20001, 1, {}, false)->uac, true);
}

TEST(IpcManagerNamespaceTest, UnknownClientTypeDoesNotReceive) {
  pelorin_test::TestMachine machine({{"elevated", false}});
  IpcManager manager;
  manager.Start(10007);
  // StartReceiving still reports success for type 10007, yet no receiver appears on the UNKNOWN
  // channel.
  EXPECT_TRUE(manager.StartReceiving());
  auto unknown = Channel::Open(platform::Namespace::kLocal, "UNKNOWN", ChannelMode::kSender);
  EXPECT_EQ(unknown->ReceiverCount(), 0);
}

}  // namespace
