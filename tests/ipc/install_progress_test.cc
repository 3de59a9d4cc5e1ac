/*
 * Checks the installer's progress reporter: a report is written to an install-state table and sent
 * as a broadcast packet to receivers named PcqrvSdk in both the global and local namespaces. The
 * fixture opens those two raw receivers before any test reports. NextData decodes each packet and
 * checks its envelope, so tests compare only the data. Cases cover a separate receiving process,
 * which stored rows a report updates, product names that are not UTF-8, and a report with nothing
 * to send.
 */
#include "ipc/install_progress.h"

#include <gtest/gtest.h>

#include "common/product_paths.h"
#include "ipc/channel.h"
#include "ipc/ipc_manager.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

using ipc::Channel;
using ipc::ChannelMode;
using nlohmann::json;
using pelorin_test::BinPath;
using pelorin_test::ChildProcess;
using std::chrono::milliseconds;

// The installer side of the broadcast on a fresh machine, with raw receivers standing where the
// SDK would receive in each namespace.
class InstallProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::Instance().Init("Pelorin");
    manager_.Start(ipc::kClientInstaller);
    global_ = Channel::Open(platform::Namespace::kGlobal, "PcqrvSdk", ChannelMode::kReceiver);
    local_ = Channel::Open(platform::Namespace::kLocal, "PcqrvSdk", ChannelMode::kReceiver);
    ASSERT_TRUE(table_.is_open()) << table_.open_error();
    // The receivers are opened here, before any test reports, so they are already listening when
    // Report sends.
    ASSERT_TRUE(global_ && local_);
  }

  // The data of the next broadcast packet on `channel`, after checking its envelope.
  json NextData(Channel& channel) {
    std::string message;
    // A time-out or an unparsable packet yields a null json, which makes the caller's comparison
    // fail instead of crashing.
    if (!channel.Receive(&message, pelorin_test::kLongWait)) return json();
    std::optional<ipc::IpcPacket> packet = ipc::FromWire(message);
    EXPECT_TRUE(packet);
    if (!packet) return json();
    // Every broadcast checked here goes to client type 20001 with message id 80001, to no
    // particular process (0), and without handle_self_ipc.
    EXPECT_EQ(packet->to, 20001);
    EXPECT_EQ(packet->msg_id, 80001);
    EXPECT_EQ(packet->handle_self_ipc, false);
    EXPECT_EQ(packet->to_process_id, 0u);
    return packet->data;
  }
  bool NothingMore(Channel& channel) {
    std::string message;
    // 100 ms of silence counts as no further packet.
    return !channel.Receive(&message, milliseconds(100));
  }

  pelorin_test::TestMachine machine_{{{"elevated", false}}};
  InstallStateTable table_{"C:\\state\\install_states.db"};
  ipc::IpcManager manager_;
  ipc::InstallProgressReporter reporter_{&table_, &manager_};
  std::unique_ptr<Channel> global_;
  std::unique_ptr<Channel> local_;
};

TEST_F(InstallProgressTest, PreDownloadRecordIsStoredAndSentInBothNamespaces) {
  // The SDK stand-in of this test: a process of its own, receiving as client type 20001.
  ChildProcess sdk({BinPath("ipc_test_peer"), "client", "20001", "80001", "1"});
  // Waiting for "ready" keeps Report from sending before the peer is listening.
  ASSERT_TRUE(sdk.WaitFor("ready", pelorin_test::kLongWait));

  // 42.5 shows up as "42.500000", with six decimals.
  reporter_.Report("active", true, "demo", 42.5f, "425", "1000");

  const json expected = {{"pkgname", "pcqrvsdk.predownload.demo"},
                         {"actualPkgname", ""},
                         {"percent", "42.500000"},
                         {"status", "active"},
                         {"completedLength", "425"},
                         {"totalLength", "1000"},
                         {"downloadSpeed", ""},
                         {"engineProgress", false},
                         {"gameType", 0},
                         {"installing_market", true},
                         {"source", "demo"}};
  EXPECT_EQ(NextData(*global_), expected);
  EXPECT_EQ(NextData(*local_), expected);
  // Exactly one packet per namespace; a second one on the global receiver would be a duplicate
  // broadcast.
  EXPECT_TRUE(NothingMore(*global_));
  std::optional<std::string> seen = sdk.ReadLine(pelorin_test::kLongWait);
  ASSERT_TRUE(seen);
  // The peer prints the data it received as one JSON line, which must match what the raw receivers
  // saw.
  EXPECT_EQ(json::parse(*seen), expected);
  // The peer is expected to end on its own with exit code 0 once it has received.
  EXPECT_EQ(sdk.Wait(), 0);

  std::vector<AppInstallState> rows = table_.LoadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pkgname, "pcqrvsdk.predownload.demo");
  EXPECT_EQ(rows[0].percent, "42.500000");
  EXPECT_EQ(rows[0].installing_market, true);
  EXPECT_EQ(rows[0].source, "demo");
}

TEST_F(InstallProgressTest, OnlyRecordsWaitingForTheInstallerAreUpdated) {
  AppInstallState waiting;
  waiting.pkgname = "com.example.waiting";
  waiting.installing_market = true;
  waiting.engine_name = "engine";
  AppInstallState other;
  other.pkgname = "com.example.other";
  other.status = "Installed";
  AppInstallState without_member;
  without_member.pkgname = "com.example.bare";
  without_member.installing_market = std::nullopt;
  without_member.status = "active";
  ASSERT_TRUE(table_.Save(waiting));
  ASSERT_TRUE(table_.Save(other));
  ASSERT_TRUE(table_.Save(without_member));

  // Only the row with installing_market true takes this INIT report. The row marked Installed and
  // the row with no installing_market value stay as saved, and one packet goes to each namespace.
  reporter_.Report("INIT", false, "", 0.0f, "", "");

  json sent = NextData(*global_);
  EXPECT_EQ(sent["pkgname"], "com.example.waiting");
  EXPECT_EQ(sent["status"], "INIT");
  EXPECT_EQ(sent["percent"], "");  // INIT carries no percentage
  // engine_name from the stored row is carried into the packet.
  EXPECT_EQ(sent["engine_name"], "engine");
  EXPECT_EQ(NextData(*local_), sent);
  EXPECT_TRUE(NothingMore(*global_));
  EXPECT_TRUE(NothingMore(*local_));

  for (const AppInstallState& row : table_.LoadAll()) {
    if (row.pkgname == "com.example.waiting") {
      EXPECT_EQ(row.status, "INIT");
    }
    if (row.pkgname == "com.example.other") {
      EXPECT_EQ(row.status, "Installed");
    }
    if (row.pkgname == "com.example.bare") {
      EXPECT_EQ(row.status, "active");
      EXPECT_EQ(row.percent, "");
    }
  }
}

TEST_F(InstallProgressTest, SdkProductThatIsNotUtf8IsStoredAndSentWithReplacements) {
  // The name comes from the command line as raw bytes.
  reporter_.Report("active", true, "de\xff\xc3mo", 1.0f, "1", "100");

  // \xff is never valid, and \xc3 starts a two-byte sequence that 'm' does not continue. Each one
  // becomes U+FFFD, encoded as EF BF BD.
  const std::string replaced = "de\xef\xbf\xbd\xef\xbf\xbdmo";  // U+FFFD for each bad byte
  json sent = NextData(*global_);
  EXPECT_EQ(sent["pkgname"], "pcqrvsdk.predownload." + replaced);
  EXPECT_EQ(sent["source"], replaced);
  EXPECT_EQ(NextData(*local_), sent);
  std::vector<AppInstallState> rows = table_.LoadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pkgname, "pcqrvsdk.predownload." + replaced);

  // The next report for the same product updates that row instead of adding a second one.
  reporter_.Report("complete", true, "de\xff\xc3mo", 0.0f, "", "");
  // The row is keyed by the replaced name, so a second report with the same raw bytes lands on it.
  rows = table_.LoadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "complete");
}

TEST_F(InstallProgressTest, NothingIsSentWithoutWaitingRecords) {
  // With an empty table and installing_market false, nothing is stored or broadcast.
  reporter_.Report("active", false, "", 10.0f, "1", "10");
  EXPECT_TRUE(NothingMore(*global_));
  EXPECT_TRUE(NothingMore(*local_));
  EXPECT_TRUE(table_.LoadAll().empty());
}

}  // namespace
