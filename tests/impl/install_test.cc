// The install pipeline in-process against pelorin-backend and the Setup.exe stand-in: what a
// successful install leaves in the registry, archive reuse by MD5, and the failure codes of the
// download and install stages.
#include "impl/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/global_config.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "impl/progress_throttle.h"
#include "impl/registration.h"
#include "pipeline_fixture.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "platform/text.h"

namespace pipeline_test {
namespace {

using platform::Hive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kProductKey[] = "SOFTWARE\\Veltrix\\Pelorin";
constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin";
constexpr char kApplication[] = "C:\\Program Files\\Veltrix\\Pelorin\\Application";

std::string Text(Hive hive, const std::string& key, const std::string& name) {
  return registry::ReadText(hive, key, name, "<absent>");
}

bool ProductKeyExists() {
  return platform::Current().RegKeyExists(Hive::kLocalMachine, kProductKey);
}

// Each of `lines` occurs in `text`, in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = text.find(line, at);
    if (found == std::string::npos) return false;
    at = found + line.size();
  }
  return true;
}

class InstallTest : public PipelineTest {
 protected:
  int Run(std::vector<nlohmann::json> components) {
    backend_->SetScenario(Scenario(std::move(components)));
    Install install(sink_);
    return install.Start();
  }
};

TEST_F(InstallTest, SuccessRegistersTheProductAndRunsEachSetupWithTheOptionLine) {
  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  const GlobalConfig& config = GlobalConfig::Instance();
  EXPECT_EQ(config.result_code, 0);
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "install", "complete"));

  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "InstallPath"), config.install_dir);
  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "PelorinData"), "C:\\PelorinData");
  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "Version"), "2.1.0.5");
  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "ExperimentId"), "");
  const std::string uninstaller = std::string(kApplication) + "\\Uninstall.exe";
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "DisplayName"), "Quorva");
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "Publisher"), "Veltrix");
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "DisplayVersion"), "2.1.0.5");
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "UninstallString"),
            "\"" + uninstaller + "\"");
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "DisplayIcon"), uninstaller);
  const std::string launcher = std::string(kApplication) + "\\PelorinLauncher.exe";
  EXPECT_EQ(Text(Hive::kClassesRoot, "Pelorin", ""), "Pelorin class");
  EXPECT_EQ(Text(Hive::kClassesRoot, "Pelorin", "URL Protocol"), launcher);
  EXPECT_EQ(Text(Hive::kClassesRoot, "Pelorin\\DefaultIcon", ""), launcher + ",1");
  EXPECT_EQ(Text(Hive::kClassesRoot, "Pelorin\\shell\\open\\command", ""),
            "\"" + launcher + "\" \"%1\"");
  const std::string settings = std::string(kProductKey) + "\\Settings\\PelorinStore";
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, settings, "PelorinAutoStartSwitch"), 1u);
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, settings, "AppStoreAutoStartSwitch"), 1u);
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, kProductKey, "OemCounter"), 1u);
  EXPECT_FALSE(registry::ReadQword(Hive::kLocalMachine, kProductKey, "InstallPending"));
  ProductPaths fresh;
  fresh.Init("Pelorin");
  EXPECT_TRUE(fresh.IsProductInstalled());

  // The setup ran from its extraction directory with the default option line.
  std::vector<nlohmann::json> starts;
  for (const nlohmann::json& entry : PeerJournal()) {
    if (entry.value("event", "") == "start") starts.push_back(entry);
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["options"], (nlohmann::json{{"install", "1"},
                                                  {"no-create-desktop-link", "1"},
                                                  {"no-create-start-menu-link", "1"}}));

  std::string log = LogText();
  EXPECT_TRUE(InOrder(
      log, {"request compinfo success", "start download Pelorin", "download success Pelorin",
            "download success", "set pre registery success", "start install Pelorin",
            "extract file success", "execute setup success", "install success Pelorin",
            "install comps success", "set post registery success"}))
      << log;
}

TEST_F(InstallTest, SetupOptionLineFollowsCreateService) {
  GlobalConfig& config = GlobalConfig::Instance();
  EXPECT_EQ(InstallImpl::SetupCommandLine(),
            "--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ");
  config.create_service = 0;
  EXPECT_EQ(InstallImpl::SetupCommandLine(),
            "--install \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" "
            "--no-create-start-menu-link \"1\" ");
  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  bool service_refused = false;
  std::vector<nlohmann::json> argvs;
  for (const nlohmann::json& entry : PeerJournal()) {
    if (entry.value("event", "") == "setup") service_refused = !entry.value("service", true);
    if (entry.value("event", "") == "start") argvs.push_back(entry["argv"]);
  }
  EXPECT_TRUE(service_refused);
  // The option line as the setup's own parser receives it, one argument per element.
  EXPECT_THAT(argvs, ElementsAre(nlohmann::json({"--install", "1", "--no-create-desktop-link", "1",
                                                 "--no-create-service", "",
                                                 "--no-create-start-menu-link", "1"})));
}

TEST_F(InstallTest, ArchiveWithTheRightMd5IsReusedAndAWrongOneReplaced) {
  GlobalConfig::Instance().install_action = 1;  // download only
  platform::Machine& machine = platform::Current();
  machine.CreateDirectories("C:\\PelorinData\\Component");
  std::ifstream in(ContentDir() + "/Pelorin.7z", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(machine.WriteFile("C:\\PelorinData\\Component\\Pelorin.7z", bytes), 0u);

  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  EXPECT_EQ(FileRequests("Pelorin.7z"), 0u);
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "complete"));
  // A download-only run registers nothing.
  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "InstallPath"), "<absent>");

  ASSERT_EQ(machine.WriteFile("C:\\PelorinData\\Component\\Pelorin.7z", "stale"), 0u);
  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  EXPECT_GE(FileRequests("Pelorin.7z"), 1u);
  std::string now;
  machine.ReadFile("C:\\PelorinData\\Component\\Pelorin.7z", &now);
  EXPECT_EQ(now, bytes);

  // An install run takes the archive on disk as it is and installs from it.
  const size_t requests = FileRequests("Pelorin.7z");
  GlobalConfig::Instance().install_action = 0;
  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  EXPECT_EQ(FileRequests("Pelorin.7z"), requests);
  EXPECT_EQ(Text(Hive::kLocalMachine, kProductKey, "InstallPath"),
            GlobalConfig::Instance().install_dir);
  EXPECT_TRUE(InOrder(LogText(), {"already download md5 " + Md5Of("Pelorin.7z"),
                                  "start download Pelorin", "download success Pelorin"}));
}

TEST_F(InstallTest, DownloadedArchiveWithAWrongMd5Fails7) {
  nlohmann::json entry = Entry("Pelorin", "Pelorin.7z");
  entry["md5"] = std::string(32, '0');
  EXPECT_EQ(Run({entry}), 7);
  const GlobalConfig& config = GlobalConfig::Instance();
  EXPECT_EQ(config.detail_code_0, 1);
  EXPECT_EQ(config.error_message, backend_->file_url("Pelorin.7z"));
  EXPECT_EQ(config.error_message_1, Md5Of("Pelorin.7z"));
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "error"));
  EXPECT_TRUE(InOrder(LogText(), {"compare md5 fail, local md5 " + Md5Of("Pelorin.7z") +
                                      ", expect md5 " + std::string(32, '0'),
                                  "download fail"}));
}

TEST_F(InstallTest, CorruptArchiveIsTriedThreeTimesAndFailsTheInstall) {
  EXPECT_EQ(Run({Entry("Corrupt", "Corrupt.7z")}), 3);
  // The engine's code for this file, as the silent failure line shows it, and detail 1 telling an
  // extraction from a setup.
  EXPECT_EQ(GlobalConfig::Instance().detail_code_0, 7);
  EXPECT_EQ(GlobalConfig::Instance().detail_code_1, 1);
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "install", "error"));
  std::string log = LogText();
  size_t attempts = 0;
  for (size_t at = log.find("extract file fail, error code: "); at != std::string::npos;
       at = log.find("extract file fail, error code: ", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u) << log;
  EXPECT_THAT(log, HasSubstr("install comps fail"));
  EXPECT_THAT(log, Not(HasSubstr("execute setup")));
}

struct SetupFailure {
  const char* file;
  int detail;  // detail_code_0
  const char* log_line;
  int setup_exit;  // the exit code the setup stand-in journaled; -1: it was ended first
};

class SetupFailureTest : public InstallTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailureTest, EndsWithResult3AndNoProductKey) {
  backend_->SetScenario(Scenario({Entry("Component", GetParam().file)}));
  Install install(sink_);
  install.set_setup_timeout(std::chrono::milliseconds(1000));
  EXPECT_EQ(install.Start(), 3);
  EXPECT_EQ(GlobalConfig::Instance().detail_code_0, GetParam().detail);
  EXPECT_FALSE(ProductKeyExists());
  std::string log = LogText();
  EXPECT_TRUE(InOrder(log, {GetParam().log_line, "execute setup fail", "install comps fail"}))
      << log;
  // The failure line names the setup it started.
  EXPECT_THAT(log,
              HasSubstr("execute setup fail, C:\\PelorinData\\Component\\Component\\Setup.exe"));
  std::vector<int> exits;
  for (const nlohmann::json& entry : PeerJournal()) {
    if (entry.value("event", "") == "setup") exits.push_back(entry.value("exit_code", 0));
  }
  if (GetParam().setup_exit >= 0) {
    EXPECT_THAT(exits, ElementsAre(GetParam().setup_exit));
  } else {
    EXPECT_THAT(exits, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SetupFailureTest,
    ::testing::Values(SetupFailure{"Failing.7z", 5, "start install Component", 5},
                      SetupFailure{"Slow.7z", 1460, "setup did not exit within 1 s", -1}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) {
      return info.index == 0 ? std::string("ExitCode") : std::string("TimeOut");
    });

// The product key refuses writes: the install stops before any setup runs, and the log says which
// key and value the refused write was for.
class ProductKeyRefused : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  platform::WinError RegSetValue(Hive hive, std::string_view key, std::string_view name,
                                 const platform::RegValue& value) override {
    if (platform::EqualsIgnoreCase(key, kProductKey)) return platform::kErrorAccessDenied;
    return MachineWrapper::RegSetValue(hive, key, name, value);
  }
};

TEST_F(InstallTest, RefusedRegistryWriteFails4AndTheLogNamesTheKey) {
  platform::ScopedMachine scoped(std::make_unique<ProductKeyRefused>(&machine_->machine()));
  EXPECT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 4);
  const std::string log = LogText();
  EXPECT_TRUE(InOrder(log, {"registry write failed: 5, HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\"
                            "Pelorin value \"",
                            "set pre registery fail"}))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("execute setup")));
}

TEST_F(InstallTest, PelorinArchiveWithoutItsIconFails9AfterWaiting) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({Entry("NoIcon", "NoIcon.7z")}), 9);
  // The missing file is waited for (about five seconds) before the install gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const GlobalConfig& config = GlobalConfig::Instance();
  EXPECT_EQ(config.error_message, "apk.ico");
  EXPECT_FALSE(ProductKeyExists());
  std::string log = LogText();
  EXPECT_TRUE(InOrder(log, {"file not found, apk.ico", "install comps fail"})) << log;
  EXPECT_THAT(log, Not(HasSubstr("execute setup")));
}

TEST_F(InstallTest, InstallOnlyWithoutACachedCatalogFailsAsUnusableCatalog) {
  GlobalConfig::Instance().install_action = 2;
  registry::WriteText(Hive::kLocalMachine, kProductKey, "InstallSource", "{}");
  EXPECT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 6);
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "error"));
  EXPECT_THAT(LogText(), HasSubstr("request compinfo fail"));
}

TEST_F(InstallTest, InstallCutShortIsNotInstalledAndTheNextRunCompletesIt) {
  // What a run killed during the install stage leaves: the pending mark, a registered main
  // component with its files, and a half-extracted directory.
  platform::Machine& machine = platform::Current();
  ASSERT_TRUE(MarkInstallPending());
  registry::WriteText(Hive::kLocalMachine, std::string(kProductKey) + "\\Pelorin", "Version",
                      "2.1.0.5");
  const std::string version_dir = std::string(kApplication) + "\\2.1.0.5";
  machine.CreateDirectories(version_dir);
  machine.WriteFile(version_dir + "\\PelorinStore.exe", "store");
  machine.WriteFile(version_dir + "\\Pelorin.exe", "main");
  machine.CreateDirectories("C:\\PelorinData\\Component\\Pelorin");
  machine.WriteFile("C:\\PelorinData\\Component\\Pelorin\\half.bin", "x");
  {
    ProductPaths after_kill;
    after_kill.Init("Pelorin");
    EXPECT_FALSE(after_kill.IsProductInstalled());
  }

  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  EXPECT_EQ(machine.GetAttributes("C:\\PelorinData\\Component\\Pelorin\\half.bin"),
            platform::kInvalidFileAttributes);
  EXPECT_EQ(Text(Hive::kLocalMachine, kUninstallKey, "DisplayName"), "Quorva");
  ProductPaths next;
  next.Init("Pelorin");
  EXPECT_TRUE(next.IsProductInstalled());
}

TEST_F(InstallTest, StopDuringADownloadEndsInFailureWithoutProductKeyOrErrorNotice) {
  backend_->SetFault("Pelorin.7z", {{"rate", 20000}});
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  Install install(sink_);
  std::thread canceller([&] {
    for (int i = 0; i < 200 && FileRequests("Pelorin.7z") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    GlobalConfig::Instance().quit_requested = true;
    install.Stop();
  });
  int result = install.Start();
  canceller.join();
  EXPECT_TRUE(result == 9 || result == 7) << result;
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start"));
  EXPECT_THAT(LogText(), HasSubstr("download fail"));
}

TEST_F(InstallTest, StalledDownloadIsHandedToTheSecondTransport) {
  GlobalConfig::Instance().install_action = 1;
  // Nothing arrives for 3 s on every request; the second transport waits that out.
  backend_->SetFault("Pelorin.7z", {{"delay_ms", 3000}});
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  Install install(sink_);
  install.set_stall_limit(std::chrono::milliseconds(500));
  EXPECT_EQ(install.Start(), 0);
  EXPECT_EQ(GlobalConfig::Instance().detail_code_0, 0);
  EXPECT_TRUE(InOrder(LogText(), {"no data for 500 ms, stopping the download",
                                  "curl download error, code: 12", "download success Pelorin"}));
}

// A second component served from its own file, so that a fault can hold its download alone.
std::string SecondArchive() {
  const std::filesystem::path second = std::filesystem::path(ContentDir()) / "Second.7z";
  if (!std::filesystem::exists(second)) {
    std::filesystem::copy_file(std::filesystem::path(ContentDir()) / "Pelorin.7z", second);
  }
  return "Second.7z";
}

// The work moves, what is seen does not: the first archive is on the disk extracted while the
// second still downloads, and the notifications and log lines come as an install that extracts
// in its own stage gives them.
TEST_F(InstallTest, ArchiveIsExtractedWhileTheNextDownloads) {
  GlobalConfig::Instance().full_install = true;
  // Every request for the second archive waits 2 s before its answer.
  backend_->SetFault(SecondArchive(), {{"delay_ms", 2000}});
  backend_->SetScenario(
      Scenario({Entry("Pelorin", "Pelorin.7z"), Entry("Second", "Second.7z", 4)}));
  const std::string first_setup = "C:\\PelorinData\\Component\\Pelorin\\Setup.exe";
  // The downloader writes a temporary file and gives it the archive's name once complete.
  const std::string second_archive = "C:\\PelorinData\\Component\\Second.7z";
  std::atomic<bool> done{false};
  std::atomic<bool> extracted_during_download{false};
  std::thread watcher([&] {
    while (!done && !extracted_during_download) {
      if (platform::Current().GetAttributes(first_setup) != platform::kInvalidFileAttributes) {
        const std::vector<std::string> statuses = sink_->Statuses();
        extracted_during_download =
            std::find(statuses.begin(), statuses.end(), "install") == statuses.end() &&
            platform::Current().GetAttributes(second_archive) == platform::kInvalidFileAttributes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Install install(sink_);
  const int result = install.Start();
  done = true;
  watcher.join();
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(extracted_during_download);
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "install", "install", "complete"));
  const std::string log = LogText();
  EXPECT_TRUE(
      InOrder(log, {"download success Pelorin", "download success Second", "download success",
                    "set pre registery success", "start install Pelorin", "extract file success",
                    "execute setup success", "install success Pelorin", "start install Second",
                    "extract file success", "execute setup success", "install success Second",
                    "install comps success"}))
      << log;
  // Only the install stage's copy of the archive tool is the one the Parts name; the worker's is
  // its own.
  EXPECT_NE(platform::Current().GetAttributes(install.archive_tool_path()),
            platform::kInvalidFileAttributes);
}

// A download stage that fails after an archive was extracted ahead leaves no extraction behind:
// the install stage that would have made it never came.
TEST_F(InstallTest, FailedDownloadRemovesWhatWasExtractedAhead) {
  GlobalConfig::Instance().full_install = true;
  backend_->SetFault(SecondArchive(), {{"delay_ms", 1000}});
  nlohmann::json second = Entry("Second", "Second.7z", 4);
  second["md5"] = std::string(32, '0');
  EXPECT_EQ(Run({Entry("Pelorin", "Pelorin.7z"), second}), 7);
  EXPECT_EQ(platform::Current().GetAttributes("C:\\PelorinData\\Component\\Pelorin"),
            platform::kInvalidFileAttributes);
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_THAT(sink_->Statuses(), ElementsAre("start", "error"));
  EXPECT_THAT(LogText(), Not(HasSubstr("extract file")));
}

// A download-only run extracts nothing: installing is a later run's business.
TEST_F(InstallTest, DownloadOnlyRunExtractsNothing) {
  GlobalConfig::Instance().install_action = 1;
  ASSERT_EQ(Run({Entry("Pelorin", "Pelorin.7z")}), 0);
  // Give a worker that should not exist the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(platform::Current().GetAttributes("C:\\PelorinData\\Component\\Pelorin"),
            platform::kInvalidFileAttributes);
}

TEST(ProgressThrottleTest, FirstReportOneIntervalAfterTheFirstCallThenOnePerInterval) {
  ProgressThrottle throttle(5'000'000);
  struct Call {
    int64_t now;
    bool allowed;
  };
  const Call calls[] = {
      {10'000'000, false},  // the first call starts the clock
      {12'000'000, false}, {14'999'999, false},
      {15'000'000, true},  // 0.5 s after the first call
      {15'000'001, false}, {19'999'999, false},
      {20'000'000, true},  // 0.5 s after the previous report
      {31'000'000, true},  // a long gap allows the next call at once
      {31'000'002, false},
  };
  for (const Call& call : calls) {
    EXPECT_EQ(throttle.Allow(call.now), call.allowed) << call.now;
  }
}

}  // namespace
}  // namespace pipeline_test
