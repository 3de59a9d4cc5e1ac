// What happens around an install, through the real PelorinInstaller.exe: the self-update before
// it (a signed newer copy takes over once; a tampered, unsigned or foreign-signed one is refused
// and this copy installs; policy answers that mean no update) and the store started after it.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e_fixture.h"
#include "platform/current_machine.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kStore[] = "PelorinStore.exe";

class UpdateE2eTest : public E2eTest {
 protected:
  // Packs an installer copy (the silent default configuration of Start) as content/updates/<name>
  // and makes the policy offer it.
  void OfferUpdate(const std::string& name, const std::string& version = "3.1.0.9") {
    const std::string dir = ContentDir() + "/updates";
    fs::create_directories(dir);
    const std::string config = WorkDir() + "/update-config.json";
    std::ofstream(config) << json{
        {"channel_id", 2300200001u},
        {"version", version},
        {"install_mode", 2},
        {"pullup_type", 0}}.dump();
    const std::string command = std::string(PELORIN_BIN_DIR) + "/pelorin-pack --config '" + config +
                                "' --out '" + dir + "/" + name + "' --in '" + PELORIN_BIN_DIR +
                                "/PelorinInstaller.exe' --replace >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    backend_->PatchScenario({{"policy",
                              {{"msg", "SUCCESS"},
                               {"need_update", 1},
                               {"policy_id", 11},
                               {"supply_id", 12},
                               {"download_url", "{https}/files/updates/" + name}}}});
  }

  size_t PolicyRequests() const {
    std::vector<json> all = backend_->Journal();
    size_t count = 0;
    for (size_t i = journal_mark_; i < all.size(); ++i) {
      if (all[i].value("service", "") == "policy") ++count;
    }
    return count;
  }

  // Installer copies that the self-update started ("pelorin_installer_<n>.exe") still running.
  static size_t RunningUpdates() {
    size_t count = 0;
    for (const platform::ProcessInfo& p : platform::Current().Processes()) {
      if (p.exe_name.rfind("pelorin_installer_", 0) == 0) ++count;
    }
    return count;
  }

  // Files of the user's temporary directory named like a downloaded update.
  size_t UpdateFiles() const {
    size_t count = 0;
    const std::string temp =
        Host(*platform::Current().KnownFolderPath(platform::KnownFolder::kTemp));
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path().filename().string().rfind("pelorin_installer_", 0) == 0) ++count;
    }
    return count;
  }

  // (update_step, result) of each "installer_update" event of this test that the back-end decoded;
  // waits up to 20 s for `want` of them (delivery may finish after a run's bounded shutdown).
  std::vector<std::pair<std::string, std::string>> UpdateSteps(size_t want) const {
    std::vector<std::pair<std::string, std::string>> steps;
    WaitFor(
        [&] {
          steps.clear();
          std::vector<json> all = backend_->Journal();
          for (size_t i = journal_mark_; i < all.size(); ++i) {
            const json& e = all[i];
            if (e.value("event_code", "") != "installer_update" ||
                e.value("reply", "") != "accept") {
              continue;
            }
            steps.emplace_back(e["params"].value("update_step", "?"),
                               e["params"].value("result", "?"));
          }
          return steps.size() >= want;
        },
        std::chrono::seconds(20));
    return steps;
  }

  std::vector<json> StoreStarts() const { return PeerEvents(kStore, "start"); }
};

TEST_F(UpdateE2eTest, SignedUpdateTakesOverOnceAndInstalls) {
  OfferUpdate("signed.exe");
  // A value of 0 does not switch the check off.
  RunResult first = Run(json::object(), {"--disable-self-update", "0"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(LogCount("self update, exit..."), 1u);
  // The new copy gets the chain guard and nothing else of this run's command line.
  std::vector<std::string> started;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("self update, starting ") != std::string::npos) started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].find(".exe --disable-self-update \"1\" ") != std::string::npos &&
              started[0].find("full-install") == std::string::npos)
      << started[0];

  // The new copy runs detached; the policy still offers the update, yet it never asks.
  ASSERT_TRUE(WaitFor([] { return RunningUpdates() == 0; }, std::chrono::minutes(4)));
  EXPECT_EQ(LogCount("self update disabled by the command line"), 1u);
  EXPECT_EQ(PolicyRequests(), 1u);
  EXPECT_EQ(FileGets("updates/signed.exe"), 1u);
  EXPECT_EQ(FileGets("updates/signed.exe.sig"), 1u);
  // The new copy installed with its own configuration and no option of the first run: without
  // "--full-install" only the main component is selected.
  EXPECT_EQ(RegText(kProductKey, "Version"), "2.1.0.5");
  EXPECT_EQ(RegText(kUninstallKey, "DisplayName"), "Quorva");
  std::vector<int> set_up;
  for (const json& setup : PeerEvents("Setup.exe", "setup"))
    set_up.push_back(setup.value("type", -1));
  EXPECT_EQ(set_up, std::vector<int>{1});
  // Step 0 comes from the first copy as it ends, step 1 from the new copy as it starts: two
  // processes whose uploads may reach the back-end in either order.
  std::vector<std::pair<std::string, std::string>> steps = UpdateSteps(2);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"1", "1"}}));
  // The first copy left the firewall rule to its successor, which removed it when it ended.
  EXPECT_FALSE(platform::Current().FindFirewallRule("Pelorin Installer").has_value());
}

// The public key of a publisher the installer does not trust.
constexpr char kForeignPublicKey[] = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtP+Bmr6BgvEPFDW2W9W7
BruB6fr3lfnHjJBU6iDx7ziA7ZVzKSfcK4JnPSgesSTVmU+jIlYTDe/QhBE1yS90
nnPcXQWbylJRQYyTEEfujR8vdarGDdosO212Vy6V2x91mkQZ0h2NKr2PkaduZ8+U
5tf5ONInWAUGeVk/0tgz7cIz8wgTiVL7SfpfHcbnzXfcXAv6j85QhEJrYnucD6I6
xD9Cw1zH8PdqTgC3tvNYOIIUeEu+2o2YkPXrXAFMZEBrnhUodR00KNvCC7LqDlWf
HOLZHPRMVLUve2vvo5tqYwh6V3X8lUteW/v3pyIIc1ymdvR8m/Q1Vk/4n2M3wdyB
4wIDAQAB
-----END PUBLIC KEY-----
)";

TEST_F(UpdateE2eTest, RefusedUpdatesStartNothingAndThisCopyInstalls) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;  // the one line the failure logs
  };
  const std::string refused = "self update refused, ";
  const Case cases[] = {
      {"tampered in transit",
       [] {
         backend_->SetFault("updates/tampered.exe", {{"corrupt_at", 4096}});
       },
       refused + "the signature does not match the publisher key"},
      {"unsigned",
       [] {
         backend_->PatchScenario({{"signatures", false}});
       },
       refused + "no signature could be downloaded"},
      {"signed by another publisher", [] { setenv("PELORIN_UPDATE_KEY", kForeignPublicKey, 1); },
       refused + "the signature does not match the publisher key"},
      {"older, signed by the publisher", [this] { OfferUpdate("tampered.exe", "1.0.0.1"); },
       refused + "the update's version 1.0.0.1 is not later than this one's, 3.1.0.8"},
      {"offered over plain HTTP",
       [] {
         backend_->PatchScenario(
             {{"policy", {{"download_url", "{http}/files/updates/tampered.exe"}}}});
       },
       refused + "the download URL is not HTTPS"},
      {"download fails on both transports",
       [] {
         backend_->PatchScenario(
             {{"policy", {{"download_url", "{https}/files/updates/missing.exe"}}}});
       },
       "http download fail, error_code: 0, http_code: 404"},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferUpdate("tampered.exe");
    backend_->PatchScenario({{"signatures", true}});
    c.arrange();
    const size_t failures = LogCount("self update refused, ") + LogCount("http download fail");
    const size_t this_failure = LogCount(c.line);
    RunResult run = Run();
    unsetenv("PELORIN_UPDATE_KEY");
    ++runs;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(LogCount(c.line), this_failure + 1);
    EXPECT_EQ(LogCount("self update refused, ") + LogCount("http download fail"), failures + 1)
        << "a failed update logs one line";
    EXPECT_EQ(LogCount("self update, exit..."), 0u);
    EXPECT_EQ(LogCount("front-end: InstallSilent"), runs);
    EXPECT_EQ(RunningUpdates(), 0u);
    EXPECT_EQ(UpdateFiles(), 0u) << "a refused download was left behind";
    backend_->ClearFaults();
    if (runs == 1) ExpectCompleteDemoInstall();
    // Each refusal is reported as a failed update step.
    EXPECT_EQ(UpdateSteps(2 * runs).size(), 2 * runs);
  }
  auto steps = UpdateSteps(2 * runs);
  EXPECT_EQ(
      std::count(steps.begin(), steps.end(), std::make_pair(std::string("1"), std::string("0"))),
      static_cast<long>(runs));
}

TEST_F(UpdateE2eTest, PolicyAnswersThatMeanNoUpdate) {
  const json data = {{"need_update", 1},
                     {"policy_id", 1},
                     {"supply_id", 1},
                     {"download_url", "{https}/files/updates/never.exe"}};
  json no_policy_id = data;
  no_policy_id.erase("policy_id");
  json not_needed = data;
  not_needed["need_update"] = 0;
  struct Case {
    const char* name;
    json body;
    size_t parse_failures;
  };
  const Case cases[] = {
      {"msg in lower case", {{"code", 0}, {"msg", "success"}, {"data", data}}, 0},
      {"policy_id missing", {{"code", 0}, {"msg", "SUCCESS"}, {"data", no_policy_id}}, 1},
      {"need_update 0", {{"code", 0}, {"msg", "SUCCESS"}, {"data", not_needed}}, 0},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->PatchScenario({{"responses", nullptr}});  // a merge patch would keep old members
    backend_->PatchScenario({{"responses", {{"policy", {{"status", 200}, {"body", c.body}}}}}});
    const size_t parse_failures = LogCount("json parse fail, message: ");
    RunResult run = Run();
    ++runs;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(PolicyRequests(), runs);
    EXPECT_EQ(LogCount("json parse fail, message: "), parse_failures + c.parse_failures);
    EXPECT_EQ(FileGets("updates/never.exe"), 0u);
    EXPECT_EQ(LogCount("self update"), 0u);
    EXPECT_EQ(LogCount("front-end: InstallSilent"), runs);
    if (runs == 1) ExpectCompleteDemoInstall();
  }
}

TEST_F(UpdateE2eTest, StoreStartsAfterTheInstallAsPullupTypeSays) {
  // pullup_type 0: nothing is started, even with a pseudo-protocol configured.
  ASSERT_EQ(Run({{"client_pseudo_protocol", "pelorin://client/x"}}).exit_code, 0);
  ExpectCompleteDemoInstall();

  // The product is installed now: each later run goes straight to the launch.
  ASSERT_EQ(Run({{"pullup_type", 2}, {"report_info", {{"source_id", ""}}}}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return StoreStarts().size() >= 1; }, std::chrono::seconds(30)));
  const std::string window =
      "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&report_info="
      "%7B%22source_id%22%3A%22%22%7D&silent=1";
  EXPECT_EQ(StoreStarts()[0]["argv"],
            json({"--from", "1002", "--pseudo-protocol", window, "--silent", ""}));

  // A configured app: launched in the store, silent because install_priority is 1.
  ASSERT_EQ(Run({{"pullup_type", 1},
                 {"install_priority", 1},
                 {"app_id", "com.veltrix.demo"},
                 {"app_type", 3},
                 {"app_pullup_type", 1},
                 {"extra_info", {{"apk_channel", "c1"}}}})
                .exit_code,
            0);
  ASSERT_TRUE(WaitFor([&] { return StoreStarts().size() >= 2; }, std::chrono::seconds(30)));
  const std::string app =
      "pelorin://app/callAppAutoAdaptiveEnv?qrv_downloader_channel_id=2300200001&pkgname="
      "com.veltrix.demo&game_type=3&extra_info=%7B%22apk_channel%22%3A%22c1%22%7D&report_info=&"
      "silent=1&app_pullup_type=1";
  EXPECT_EQ(StoreStarts()[1]["argv"],
            json({"--from", "1002", "--pseudo-protocol", app, "--silent", ""}));
  // The first run started nothing: two launching runs, two starts.
  EXPECT_EQ(StoreStarts().size(), 2u);
}

TEST_F(UpdateE2eTest, RunningStoreGetsTheUrlOverIpcAndNothingIsStarted) {
  ASSERT_EQ(Run().exit_code, 0);
  setenv("PELORIN_PEER_LINGER_MS", "60000", 1);
  Process store(std::string(PELORIN_BIN_DIR) + "/" + kStore, {}, WorkDir() + "/store.txt");
  unsetenv("PELORIN_PEER_LINGER_MS");
  ASSERT_TRUE(WaitFor([&] { return !PeerEvents(kStore, "ipc_receiving").empty(); },
                      std::chrono::seconds(30)));

  const std::string url = "pelorin://app/open?pkg=com.veltrix.demo&from=installer";
  ASSERT_EQ(Run({{"pullup_type", 2}, {"client_pseudo_protocol", url}}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return !PeerEvents(kStore, "ipc_received").empty(); },
                      std::chrono::seconds(30)));
  const json received = PeerEvents(kStore, "ipc_received")[0];
  EXPECT_EQ(received.value("namespace", ""), "Global");
  EXPECT_EQ(received.value("msg_id", 0), 10003);
  EXPECT_EQ(received.value("content", ""), url);
  EXPECT_EQ(StoreStarts().size(), 1u) << "a second store was started";
  store.Kill(SIGTERM);
  store.Wait(std::chrono::seconds(30));
}

}  // namespace
}  // namespace e2e
