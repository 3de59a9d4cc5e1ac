// The front-end base and the silent front-end: InstallCtrl packets reaching the pipeline (by
// table, and once over the real IPC channel), a cancel over IPC ending a silent install, and a
// silent run on a machine where the product is already installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "ipc/client_type.h"
#include "ipc/ipc_manager.h"
#include "pipeline_fixture.h"
#include "platform/current_machine.h"
#include "wrapper/install_silent.h"

namespace pipeline_test {
namespace {

using platform::Hive;
using ::testing::HasSubstr;

// Product key under HKLM. The cancel test checks it is absent afterwards, and the
// installed-product tests write a Version under its Pelorin subkey.
constexpr char kProductKey[] = "SOFTWARE\\Veltrix\\Pelorin";

// A pipeline that only counts what the front-end asks of it.
class CountingInstall : public Install {
 public:
  using Install::Install;
  // Each override only counts calls, so tests see how often the front-end forwarded each request.
  // The counters are atomic because the test thread reads them while IPC delivery may update them.
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }
  void Stop() override { ++stops; }
  std::atomic<int> pauses{0}, resumes{0}, stops{0};
};

// Exec and OnNotify do nothing, so only the base InstallWrapper packet handling is exercised.
class CountingFrontEnd : public InstallWrapper {
 public:
  void Exec() override {}
  void OnNotify(const InstallNotification&) override {}
};

class InstallCtrlTest : public ::testing::Test {
 protected:
  // quit_requested is reset here because GlobalConfig is a process-wide singleton and the code 3
  // case sets it.
  void SetUp() override {
    Logger::Instance().Start("pelorin_install");
    ProductPaths::Instance().Init("Pelorin");
    GlobalConfig::Instance().quit_requested = false;
    front_end_ = std::make_shared<CountingFrontEnd>();
    // The front-end owns the pipeline after Attach. install_ keeps a raw pointer to read the
    // counters while front_end_ holds the pipeline.
    auto install = std::make_unique<CountingInstall>(front_end_);
    install_ = install.get();
    front_end_->Attach(std::move(install));
  }
  void TearDown() override { Logger::Instance().Stop(); }

  static ipc::IpcPacket Packet(nlohmann::json data) {
    ipc::IpcPacket packet;
    packet.from = ipc::kClientAppStore;
    packet.to = ipc::kClientInstaller;
    packet.msg_id = kMsgInstallCtrl;
    packet.data = std::move(data);
    return packet;
  }

  pelorin_test::TestMachine machine_;
  std::shared_ptr<CountingFrontEnd> front_end_;
  CountingInstall* install_ = nullptr;
};

// All rows run against one front-end, so the expected counts are cumulative. For example, pauses
// becomes 1 at code 1 and stays 1 in every later row.
TEST_F(InstallCtrlTest, CodesReachThePipeline) {
  struct Case {
    nlohmann::json data;
    bool handled;
    int pauses, resumes, stops;
    bool quit;
  };
  // Unhandled rows are non-integers. 4294967297 is 2^32+1 and -4294967295 is 1 modulo 2^32, so
  // cutting either to 32 bits would yield 1 and add a pause; pauses staying 1 shows they are not
  // cut. Code 3 is last because it sets quit.
  const Case cases[] = {
      {{{"code", 1}}, true, 1, 0, 0, false},
      {{{"code", 2}}, true, 1, 1, 0, false},
      {{{"code", 9}}, true, 1, 1, 0, false},
      {{{"code", "1"}}, false, 1, 1, 0, false},  // a text is not a code
      {{{"code", true}}, false, 1, 1, 0, false},  // nor a boolean or a fraction
      {{{"code", 1.9}}, false, 1, 1, 0, false},
      {{{"code", 1.0}}, false, 1, 1, 0, false},
      {{{"code", 4294967297}}, true, 1, 1, 0, false},  // an integer that is none of the codes
      {{{"code", -4294967295}}, true, 1, 1, 0, false},
      {nlohmann::json::array({1}), false, 1, 1, 0, false},
      {nlohmann::json::object(), false, 1, 1, 0, false},
      {{{"code", 3}}, true, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(front_end_->OnInstallCtrl(Packet(c.data)), c.handled) << c.data;
    EXPECT_EQ(install_->pauses, c.pauses) << c.data;
    EXPECT_EQ(install_->resumes, c.resumes) << c.data;
    EXPECT_EQ(install_->stops, c.stops) << c.data;
    EXPECT_EQ(GlobalConfig::Instance().quit_requested.load(), c.quit) << c.data;
  }
  // At least one rejected packet must have logged the parse error; the logger is stopped before
  // its output is read.
  EXPECT_THAT(StopLoggerAndRead(), HasSubstr("Json parse error, please check InstallCtrl, "));
}

TEST_F(InstallCtrlTest, WithoutAPipelineNothingHappens) {
  // Attach(nullptr) drops the pipeline. Code 3 is still reported as handled, but nothing is
  // stopped and quit stays false.
  front_end_->Attach(nullptr);
  EXPECT_TRUE(front_end_->OnInstallCtrl(Packet({{"code", 3}})));
  EXPECT_TRUE(GlobalConfig::Instance().quit_requested.load() == false);
}

TEST_F(InstallCtrlTest, PacketsArriveOverTheInstallersChannel) {
  ipc::IpcManager& installer = ipc::IpcManager::Instance();
  installer.Start(ipc::kClientInstaller);
  // The installer side must be receiving before the store sends, or the packets have nowhere to
  // land.
  ASSERT_TRUE(installer.StartReceiving());
  ipc::IpcManager store;
  store.Start(ipc::kClientAppStore);
  // The send scope follows the process's elevation, so it matches the channel the installer
  // listens on.
  const bool global = platform::Current().IsElevated();
  for (int code : {1, 2}) {
    ASSERT_TRUE(store.Send(store.MakePacket(ipc::kClientInstaller, kMsgInstallCtrl,
                                            {{"code", code}}, /*handle_self_ipc=*/true),
                           global));
  }
  // Polls up to 100 × 50 ms = 5 s until both counters move; the exact checks after the loop show
  // each code arrived once.
  for (int i = 0; i < 100 && (install_->pauses == 0 || install_->resumes == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(install_->pauses, 1);
  EXPECT_EQ(install_->resumes, 1);
  // Shutdown releases the singleton's channel so later tests can start it again.
  installer.Shutdown();
}

class SilentTest : public PipelineTest {};

TEST_F(SilentTest, CancelOverIpcEndsTheInstallWithoutAHalfRegisteredProduct) {
  ipc::IpcManager& installer = ipc::IpcManager::Instance();
  installer.Start(ipc::kClientInstaller);
  ASSERT_TRUE(installer.StartReceiving());
  // The fault on the archive keeps the download running long enough for the cancel to arrive
  // mid-install.
  backend_->SetFault("Pelorin.7z", {{"rate", 20000}});
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));

  auto silent = std::make_shared<InstallSilent>();
  silent->Attach(std::make_unique<Install>(silent));
  // The peer waits up to 200 × 50 ms = 10 s for the first archive request, then sends code 3 from
  // its own IpcManager, so the cancel arrives after the download has begun.
  std::thread store_peer([&] {
    for (int i = 0; i < 200 && FileRequests("Pelorin.7z") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ipc::IpcManager store;
    store.Start(ipc::kClientAppStore);
    store.Send(store.MakePacket(ipc::kClientInstaller, kMsgInstallCtrl, {{"code", 3}}, true),
               platform::Current().IsElevated());
  });
  // Exec blocks this thread until the install ends; the peer is joined only afterwards.
  silent->Exec();
  store_peer.join();
  installer.Shutdown();

  const GlobalConfig& config = GlobalConfig::Instance();
  EXPECT_TRUE(config.quit_requested);
  // Either 9 or 7 is accepted; the message prints the actual code when neither matches.
  EXPECT_TRUE(config.result_code == 9 || config.result_code == 7) << config.result_code;
  EXPECT_EQ(config.ui_state, 2);
  // Neither the product key nor its Uninstall entry may remain after the cancel.
  EXPECT_FALSE(platform::Current().RegKeyExists(Hive::kLocalMachine, kProductKey));
  EXPECT_FALSE(platform::Current().RegKeyExists(
      Hive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin"));
}

TEST_F(SilentTest, AlreadyInstalledProductCompletesWithoutDownloading) {
  platform::Machine& machine = platform::Current();
  // A Version value plus both executables in the versioned directory make IsProductInstalled
  // answer true, which the check below confirms.
  registry::WriteText(Hive::kLocalMachine, std::string(kProductKey) + "\\Pelorin", "Version",
                      "2.1.0.5");
  const std::string version_dir = "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5";
  machine.CreateDirectories(version_dir);
  machine.WriteFile(version_dir + "\\PelorinStore.exe", "store");
  machine.WriteFile(version_dir + "\\Pelorin.exe", "main");
  // The installed answer is kept for the life of the process; ctest gives each test its own.
  if (!ProductPaths::Instance().IsProductInstalled()) {
    GTEST_SKIP() << "an earlier test in this process already fixed the installed answer";
  }
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  // Catalog requests are counted before Exec, so an unchanged count at the end shows the silent
  // run made none.
  const size_t catalog_requests = backend_->Requests("/v3/pcqrv_client_update").size();

  auto silent = std::make_shared<InstallSilent>();
  silent->Attach(std::make_unique<Install>(silent));
  silent->Exec();

  // Completion means ui_state 3, result 0, and the Uninstall entry under WOW6432Node written even
  // though nothing was downloaded.
  EXPECT_EQ(GlobalConfig::Instance().ui_state, 3);
  EXPECT_EQ(GlobalConfig::Instance().result_code, 0);
  EXPECT_TRUE(machine.RegKeyExists(Hive::kLocalMachine,
                                   "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\"
                                   "Uninstall\\{365ADADE-814B-400C-877C-95E9F684BBEB}"));
  EXPECT_EQ(backend_->Requests("/v3/pcqrv_client_update").size(), catalog_requests);
}

}  // namespace
}  // namespace pipeline_test

namespace pipeline_test {
namespace {

TEST_F(SilentTest, StoreIsStartedWithThePseudoProtocolWhenItDoesNotRun) {
  // Any program of the machine journals its command line; the setup stand-in serves as store.
  platform::Machine& machine = platform::Current();
  registry::WriteText(Hive::kLocalMachine, std::string(kProductKey) + "\\Pelorin", "Version",
                      "2.1.0.5");
  const std::string version_dir = "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5";
  machine.CreateDirectories(version_dir);
  // The built Setup.exe is copied in as the store; WriteFile must return 0, and the file is marked
  // executable so it can be launched.
  std::ifstream in(std::string(PELORIN_BIN_DIR) + "/Setup.exe", std::ios::binary);
  std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(machine.WriteFile(version_dir + "\\PelorinStore.exe", program), 0u);
  machine.SetExecutable(version_dir + "\\PelorinStore.exe", true);

  // The protocol contains quotes, so the argv check below shows it arrived as one argument with
  // the quotes intact.
  const std::string protocol = "pelorin://app/open?id=\"x\"";
  InstallWrapper::LaunchStoreWithProtocol({protocol});
  nlohmann::json argv;
  // Polls the peer journal up to 100 × 50 ms = 5 s; the last start entry in the journal wins, and
  // the loop ends once argv is set.
  for (int i = 0; i < 100 && argv.is_null(); ++i) {
    for (const nlohmann::json& entry : PeerJournal()) {
      if (entry.value("event", "") == "start") argv = entry["argv"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(argv.is_array()) << argv;
  // The program exists only in the versioned directory, so a start entry means it ran from there.
  ASSERT_EQ(argv.size(), 2u) << argv;
  EXPECT_EQ(argv[0], "--pseudo-protocol");
  EXPECT_EQ(argv[1], protocol);
}

}  // namespace
}  // namespace pipeline_test
