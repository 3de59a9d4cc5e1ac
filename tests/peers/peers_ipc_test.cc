// The store and host SDK stand-ins on their IPC channels, with the test process in the installer's
// place on the same machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/install_progress.h"
#include "ipc/ipc_manager.h"
#include "peer_journal.h"
#include "platform/current_machine.h"
#include "store/install_state_table.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

using nlohmann::json;
using peers_test::Events;
using peers_test::WaitForJournal;
using pelorin_test::BinPath;
using pelorin_test::ChildProcess;
using pelorin_test::TestMachine;
using Journal = std::vector<json>;

void WritePeersJson(const TestMachine& m, const json& settings) {
  std::ofstream(m.root() + "/peers.json") << settings.dump();
}

// Waits until the peer has opened its receiving channels; the journal's "ipc_receiving" entry.
json WaitUntilReceiving(const TestMachine& m, const std::string& program) {
  // True once any "ipc_receiving" entry names this program; WaitForJournal polls for up to its
  // default of 10 s.
  auto ready = [&](const Journal& j) {
    for (const json& e : Events(j, "ipc_receiving")) {
      if (e["program"] == program) return true;
    }
    return false;
  };
  Journal journal = WaitForJournal(m, ready);
  // These checks run again on the last journal read, so a timeout fails with the journal printed.
  // An "ipc_error" from any program fails as well.
  EXPECT_TRUE(ready(journal)) << json(journal).dump();
  EXPECT_TRUE(Events(journal, "ipc_error").empty()) << json(journal).dump();
  auto receiving = Events(journal, "ipc_receiving");
  // Returns the latest receiving entry, or null when there is none. A caller's comparison of
  // ["channels"] then simply fails.
  return receiving.empty() ? json() : receiving.back();
}

// Stops a peer the orderly way and checks that it closed down cleanly.
void Stop(ChildProcess& peer) {
  peer.Kill(SIGTERM);
  EXPECT_EQ(peer.Wait(), 0);
}

// --- PelorinStore.exe receiving 10003 ---------------------------------------------------------

TEST(StoreIpcTest, JournalsTheContentOfEachProtocolPacket) {
  TestMachine m;
  WritePeersJson(m, {{"*", {{"linger_ms", 30000}}}});
  ChildProcess store({BinPath("PelorinStore.exe"), "--from", "1002"});
  json receiving = WaitUntilReceiving(m, "PelorinStore.exe");
  // The store receives on AppStore in both namespaces.
  EXPECT_EQ(receiving["channels"], json({"Global\\AppStore", "Local\\AppStore"}));

  ipc::IpcManager installer;
  installer.Start(ipc::kClientInstaller);
  const std::string url =
      "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&silent=1";
  auto protocol = [&](json data) { return installer.MakePacket(10001, 10003, data, true); };
  auto without_pid = protocol({{"content", url}});
  // With no target pid, the store drops the packet as "Target pid not matched."
  without_pid->to_process_id.reset();
  // The same content addressed to client 20001, for the misrouted case below.
  auto to_sdk = installer.MakePacket(20001, 10003, {{"content", url}}, true);

  struct Case {
    std::string name;
    std::function<bool()> send;
    json expected;  // members the journal entry must have
  } cases[] = {
      // The installer's own form: Global namespace, handle_self_ipc true.
      {"global",
       [&] {
         // Send's second argument picks the namespace: true for Global, false for Local, as the
         // expected entries show.
         return installer.Send(protocol({{"content", url}}), true);
       },
       {{"event", "ipc_received"}, {"namespace", "Global"}, {"msg_id", 10003}, {"content", url}}},
      {"local, non-ASCII",
       [&] {
         return installer.Send(protocol({{"content", "pelorin://app/装?x=1"}}), false);
       },
       {{"event", "ipc_received"}, {"namespace", "Local"}, {"content", "pelorin://app/装?x=1"}}},
      {"no content",
       [&] {
         // A packet with "url" instead of "content" is still received, but its entry carries an
         // error.
         return installer.Send(protocol({{"url", url}}), true);
       },
       {{"event", "ipc_received"}, {"error", "no \"content\" text"}}},
      {"no to_process_id",
       [&] { return installer.Send(without_pid, true); },
       {{"event", "ipc_dropped"}, {"reason", "Target pid not matched."}}},
      {"addressed to another client",
       [&] {
         // Only a misrouted sender puts an SDK packet on the store's channel; write it there.
         auto channel = ipc::Channel::Open(platform::Namespace::kGlobal, "AppStore",
                                           ipc::ChannelMode::kSender);
         // Opens the store's channel directly, past the manager's routing, and writes the
         // serialised packet with no wait.
         return channel && channel->Send(ipc::ToWire(*to_sdk), std::chrono::milliseconds(0)) ==
                               ipc::SendResult::kOk;
       },
       {{"event", "ipc_dropped"}, {"reason", "Target client not matched."}}},
      {"not a packet",
       [&] {
         auto channel =
             ipc::Channel::Open(platform::Namespace::kLocal, "AppStore", ipc::ChannelMode::kSender);
         // The first ten bytes of a JSON object that is never closed, then a zero byte; the store
         // journals it as malformed.
         return channel && channel->Send(std::string("{\"from\":1,", 10) + '\0',
                                         std::chrono::milliseconds(0)) == ipc::SendResult::kOk;
       },
       {{"event", "ipc_dropped"}, {"namespace", "Local"}, {"reason", "malformed"}}},
  };
  // Counts the ipc entries seen so far; each case must add exactly one.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    // Each message adds exactly one ipc entry; a message that were lost would time out here.
    auto ipc_entries = [](const Journal& j) {
      return Events(j, "ipc_received").size() + Events(j, "ipc_dropped").size();
    };
    // Waits until the count passes seen. The next line then requires exactly one more, so a
    // duplicate fails as well as a loss.
    Journal journal = WaitForJournal(m, [&](const Journal& j) { return ipc_entries(j) > seen; });
    ASSERT_EQ(ipc_entries(journal), seen + 1) << json(journal).dump();
    ++seen;
    // The new entry is read as the last line of the journal.
    const json& entry = journal.back();
    // Only the members named in expected are checked; the entry may hold others.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(entry[key], value) << key;
    EXPECT_EQ(entry["program"], "PelorinStore.exe");
    if (entry["event"] == "ipc_received") {
      // The whole packet stands in the journal, so the installer's tests can check its form.
      EXPECT_EQ(entry["packet"]["handle_self_ipc"], true);
      EXPECT_EQ(entry["packet"]["from"], 10008);
      EXPECT_EQ(entry["packet"]["from_process_id"], platform::Current().CurrentProcessId());
    }
  }
  Stop(store);
  Journal journal = peers_test::PeerJournal(m);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back()["event"], "exit");
  EXPECT_EQ(journal.back()["signal"], SIGTERM);
}

// --- PelorinStore.exe sending its script to the installer -------------------------------------

// Collects what an installer-side endpoint receives for 50001 and 50002.
struct InstallerSide {
  // Handlers are registered before StartReceiving, so no packet can arrive without one. Each
  // handler stores its packet under the mutex and wakes Take.
  explicit InstallerSide() {
    manager.Start(ipc::kClientInstaller);
    for (int32_t id : {50001, 50002}) {
      manager.RegisterHandler(id, [this](ipc::IpcPacketPtr packet) {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(packet);
        changed.notify_all();
        return true;
      });
    }
    EXPECT_TRUE(manager.StartReceiving());
  }
  // Waits for `count` packets, then a little longer so that a duplicate would show.
  std::vector<ipc::IpcPacketPtr> Take(size_t count) {
    // The first wait ends once count packets are in, or after 10 s. The second waits up to 300 ms
    // and ends early only if an extra packet arrives. All packets so far are returned, so the
    // caller sees a duplicate as a larger size.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return packets.size() >= count; });
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return packets.size() > count; });
    return packets;
  }

  ipc::IpcManager manager;
  std::mutex mutex;  // guards packets
  std::condition_variable changed;
  std::vector<ipc::IpcPacketPtr> packets;
};

// The same script is run twice, once given by --ipc-script and once through peers.json. Each pass
// gets a fresh machine and receiver.
TEST(StoreIpcTest, ScriptReachesTheInstallerInItsPacketForm) {
  const json state = {{"state", "app_downloading"},
                      {"progress", "0.42"},
                      {"app_type", 1},
                      {"engine_name", "YeltApp"},
                      {"is_installing_engine", false}};
  const json script = {{{"delay_ms", 50}, {"msg_id", 50001}, {"data", state}},
                       {{"delay_ms", 50}, {"msg_id", 50002}, {"data", {{"code", 1}}}},
                       // Sent exactly as written: the installer's error path needs such packets.
                       {{"msg_id", 50002}, {"data", {{"code", "1"}}}}};
  // The payloads in script order. They are counted as a multiset because arrival order is not
  // kept.
  const json expected_data = {state, {{"code", 1}}, {{"code", "1"}}};

  for (const bool from_command_line : {true, false}) {
    SCOPED_TRACE(from_command_line ? "--ipc-script" : "peers.json");
    TestMachine m;
    InstallerSide installer;
    std::vector<std::string> argv = {BinPath("PelorinStore.exe")};
    if (from_command_line) {
      const std::string file = m.root() + "/script.json";
      std::ofstream(file) << script.dump();
      argv.insert(argv.end(), {"--ipc-script", file});
      WritePeersJson(m, {{"*", {{"linger_ms", 0}}}});
    } else {
      // How an end-to-end test scripts the store that the installer itself starts.
      WritePeersJson(m,
                     {{"*", {{"linger_ms", 0}}}, {"PelorinStore.exe", {{"ipc_script", script}}}});
    }
    ChildProcess store(argv);
    // With linger_ms 0 the store exits by itself once the script is done, and it must exit with 0.
    ASSERT_EQ(store.Wait(), 0);

    std::vector<ipc::IpcPacketPtr> got = installer.Take(3);
    ASSERT_EQ(got.size(), 3u);
    // Handlers run on threads of their own, so arrival order is not theirs to keep; the payloads
    // tell the packets apart.
    std::vector<json> data;
    for (const auto& p : got) {
      data.push_back(p->data);
      // Every packet comes from the store client (10001) to the installer (10008), with no target
      // pid and handle_self_ipc false. uac follows the machine's elevation, the id has 36
      // characters, and there is no response channel.
      EXPECT_EQ(p->from, 10001);
      EXPECT_EQ(p->to, 10008);
      EXPECT_EQ(p->to_process_id, 0u);
      EXPECT_EQ(p->handle_self_ipc, false);
      EXPECT_EQ(p->uac, m.machine().IsElevated());
      ASSERT_TRUE(p->unique_id);
      EXPECT_EQ(p->unique_id->size(), 36u);
      EXPECT_FALSE(p->response_channel);
    }
    for (const json& d : expected_data) {
      // Exactly once catches both a lost and a doubled packet, and json equality keeps {"code": 1}
      // and {"code": "1"} apart.
      EXPECT_EQ(std::count(data.begin(), data.end(), d), 1) << d.dump();
    }
    EXPECT_EQ(installer.manager.stats().filtered, 0u);

    Journal journal = peers_test::PeerJournal(m);
    // The store's first journal entry carries its pid, and every packet must name that process as
    // its sender.
    const uint64_t store_pid = journal.at(0)["pid"];
    for (const auto& p : got) EXPECT_EQ(p->from_process_id, store_pid);
    // Each step went to both namespaces, Global first; only the installer's one had a receiver.
    Journal sent = Events(journal, "ipc_sent");
    ASSERT_EQ(sent.size(), 6u) << json(journal).dump();
    for (size_t i = 0; i < sent.size(); i += 2) {
      EXPECT_EQ(sent[i]["namespace"], "Global");
      EXPECT_EQ(sent[i + 1]["namespace"], "Local");
      // Entries come in pairs per step, so i / 2 is the step: i = 2 is the Global send of step 1,
      // msg_id 50002.
      EXPECT_EQ(sent[i]["msg_id"], script[i / 2]["msg_id"]);
      EXPECT_NE(sent[i]["ok"], sent[i + 1]["ok"]);
    }
  }
}

// Each script is broken in one way. The store still exits with 0, journals one "ipc_script_error"
// naming the step and the problem, and sends nothing. The second script shows the whole script is
// checked before any step is sent, since its valid step 0 does not go out either.
TEST(StoreIpcTest, AScriptThatDoesNotReadSendsNothing) {
  struct Case {
    const char* script;
    std::string error;
  } cases[] = {
      {R"([{"msg_id": 50002}])", "step 0: needs \"msg_id\" and \"data\""},
      {R"([{"msg_id": 50002, "data": {"code": 1}}, {"msg_id": 50002, "dta": 1}])",
       "step 1: unknown member \"dta\""},
      {R"([{"msg_id": 50001, "data": {}, "delay_ms": -1}])",
       "step 0: \"delay_ms\" is not a non-negative integer"},
      {R"([{"msg_id": "50001", "data": {}}])", "step 0: \"msg_id\" is not a 32-bit integer"},
      {R"([{"msg_id": 50001, "data": {}, "namespace": "Global"}])",
       "step 0: \"namespace\" is not \"global\", \"local\" or \"both\""},
      {R"({"steps": []})", "the script is not a JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TestMachine m;
    InstallerSide installer;
    WritePeersJson(m, {{"*", {{"linger_ms", 0}}},
                       {"PelorinStore.exe", {{"ipc_script", json::parse(c.script)}}}});
    ChildProcess store({BinPath("PelorinStore.exe")});
    ASSERT_EQ(store.Wait(), 0);
    Journal journal = peers_test::PeerJournal(m);
    Journal errors = Events(journal, "ipc_script_error");
    ASSERT_EQ(errors.size(), 1u) << json(journal).dump();
    EXPECT_EQ(errors[0]["error"], c.error);
    EXPECT_TRUE(Events(journal, "ipc_sent").empty());
    EXPECT_EQ(installer.manager.stats().received, 0u);
  }
}

// --- HostSdk.exe receiving the progress broadcast -----------------------------------------------

TEST(HostSdkIpcTest, JournalsEveryBroadcastRecordInEachNamespace) {
  TestMachine m;
  WritePeersJson(m, {{"*", {{"linger_ms", 30000}}}});
  ChildProcess sdk({BinPath("HostSdk.exe"), "--product", "demo"});
  // Without --ipc-namespace, the SDK receives on PcqrvSdk in both namespaces.
  EXPECT_EQ(WaitUntilReceiving(m, "HostSdk.exe")["channels"],
            json({"Global\\PcqrvSdk", "Local\\PcqrvSdk"}));

  // The installer's broadcast itself, over a table of its own.
  InstallStateTable table("C:\\state\\install_states.db");
  // The table lives at a Windows-style path on the test machine. The reporter reads records from
  // it and broadcasts them through the installer's manager.
  ASSERT_TRUE(table.is_open()) << table.open_error();
  ipc::IpcManager installer;
  installer.Start(ipc::kClientInstaller);
  ipc::InstallProgressReporter reporter(&table, &installer);

  AppInstallState waiting;
  waiting.pkgname = "com.veltrix.game";
  waiting.installing_market = true;
  AppInstallState other;
  other.pkgname = "com.veltrix.other";
  // This record has no installing_market value at all, unlike the one above set to true; the INIT
  // report leaves it out.
  other.installing_market.reset();
  ASSERT_TRUE(table.Save(waiting));
  ASSERT_TRUE(table.Save(other));

  auto records = [](const Journal& j) { return Events(j, "ipc_received"); };
  // Waits for count records, then rereads the journal after a pause, so the caller's exact size
  // check also catches extras.
  auto wait_for = [&](size_t count) {
    Journal journal =
        WaitForJournal(m, [&](const Journal& j) { return records(j).size() >= count; });
    // Long enough for a copy too many to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return records(peers_test::PeerJournal(m));
  };

  // Only the record that waits for the installer goes out, once per namespace.
  reporter.Report("INIT", false, "", 0.0f, "", "");
  // One record per namespace. Arrival order is not fixed, so the namespaces are sorted before
  // comparing.
  Journal got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> namespaces;
  for (const json& e : got) {
    namespaces.push_back(e["namespace"]);
    EXPECT_EQ(e["msg_id"], 80001);
    EXPECT_EQ(e["record"]["pkgname"], "com.veltrix.game");
    EXPECT_EQ(e["record"]["status"], "INIT");
    EXPECT_EQ(e["record"]["percent"], "");
    EXPECT_EQ(e["record"]["installing_market"], true);
  }
  std::sort(namespaces.begin(), namespaces.end());
  EXPECT_EQ(namespaces, std::vector<std::string>({"Global", "Local"}));

  // Pre-download: only the installer's own record goes out.
  reporter.Report("active", true, "demo", 42.5f, "425", "1000");
  // The journal keeps earlier entries, so records 2 and 3 are the new ones.
  got = wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    const json& record = got[i]["record"];
    // The pkgname is built from "pcqrvsdk.predownload." and the source, and the percent 42.5f is
    // written with six decimals.
    EXPECT_EQ(record["pkgname"], "pcqrvsdk.predownload.demo");
    EXPECT_EQ(record["source"], "demo");
    EXPECT_EQ(record["status"], "active");
    EXPECT_EQ(record["percent"], "42.500000");
    EXPECT_EQ(record["completedLength"], "425");
    EXPECT_EQ(record["totalLength"], "1000");
    EXPECT_EQ(record["installing_market"], true);
  }

  // A packet that is not a record is journaled as such, not dropped silently.
  EXPECT_TRUE(installer.Send(installer.MakePacket(20001, 80001, {{"percent", "1"}}, false), false));
  got = wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4]["error"], "not an install-state record");
  EXPECT_FALSE(got[4].contains("record"));

  Stop(sdk);
}

TEST(HostSdkIpcTest, ReceivesOnlyInTheNamespaceItIsToldTo) {
  TestMachine m;
  WritePeersJson(m, {{"*", {{"linger_ms", 30000}}}});
  // "local" limits the SDK to the Local channel, as the channel list checks.
  ChildProcess sdk({BinPath("HostSdk.exe"), "--ipc-namespace", "local"});
  EXPECT_EQ(WaitUntilReceiving(m, "HostSdk.exe")["channels"], json({"Local\\PcqrvSdk"}));
  ipc::IpcManager installer;
  installer.Start(ipc::kClientInstaller);
  AppInstallState state;
  state.pkgname = "com.veltrix.game";
  const json record = ToJson(state);
  // No receiver on Global, so this Send fails; only the Local one is delivered.
  EXPECT_FALSE(installer.Send(installer.MakePacket(20001, 80001, record, false), true));
  EXPECT_TRUE(installer.Send(installer.MakePacket(20001, 80001, record, false), false));
  Journal journal =
      WaitForJournal(m, [](const Journal& j) { return !Events(j, "ipc_received").empty(); });
  Journal got = Events(journal, "ipc_received");
  // Exactly one received entry, and its record equals ToJson of the state sent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["namespace"], "Local");
  EXPECT_EQ(got[0]["record"], record);
  Stop(sdk);
}

}  // namespace
