// The single-instance rule with real processes in one machine: a holder that ran the installer's
// start-up and keeps what it took, then the real PelorinInstaller.exe.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "boot/initialize.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/firewall.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

const std::string kInstaller = std::string(PELORIN_BIN_DIR) + "/PelorinInstaller.exe";
const std::string kHolder = std::string(PELORIN_BIN_DIR) + "/pelorin-boot-holder";

struct Case {
  const char* name;
  std::vector<std::string> holder;
  std::vector<std::string> installer;
  bool install_product_meanwhile;
  bool kill_holder;
  bool blocked;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SingleInstanceTest : public ::testing::TestWithParam<Case> {
 protected:
  // Without a display a window run stops right after start-up (exit 102), which is all these
  // cases need; with one it would wait for its user.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }
};

TEST_P(SingleInstanceTest, SecondInstaller) {
  const Case& c = GetParam();
  pelorin_test::TestMachine machine;
  platform::Machine& m = machine.machine();

  std::vector<std::string> holder_argv{kHolder};
  holder_argv.insert(holder_argv.end(), c.holder.begin(), c.holder.end());
  pelorin_test::ChildProcess holder(holder_argv, {.stdin_pipe = true, .output_file = {}});
  ASSERT_EQ(holder.ReadLine(), "ready");
  // The holder's firewall rule names the holder, as the installer's would name the installer.
  auto rule = platform::FirewallPolicy(m).Find("Pelorin Installer");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->application, m.ToWindowsPath(kHolder));

  if (c.install_product_meanwhile) {
    std::string dir = "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5";
    registry::WriteText(platform::Hive::kLocalMachine, "SOFTWARE\\Veltrix\\Pelorin\\Pelorin",
                        "Version", "2.1.0.5");
    ASSERT_EQ(m.CreateDirectories(dir), 0u);
    ASSERT_EQ(m.WriteFile(dir + "\\PelorinStore.exe", "x"), 0u);
    ASSERT_EQ(m.WriteFile(dir + "\\Pelorin.exe", "x"), 0u);
  }
  if (c.kill_holder) {
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  }

  // Left-overs of an earlier run: a run that goes on cleans them, a stopped run does not.
  std::string temp = *m.KnownFolderPath(platform::KnownFolder::kTemp) + "\\Veltrix\\Pelorin";
  ASSERT_EQ(m.CreateDirectories(temp + "\\install-resources\\sub"), 0u);
  ASSERT_EQ(m.WriteFile(temp + "\\install-resources\\sub\\7z.dll", "x"), 0u);

  pelorin_test::RunResult run = pelorin_test::Run(kInstaller, c.installer);
  EXPECT_EQ(run.exit_code, c.blocked ? 0 : boot::kExitNoDisplay) << run.output;
  bool resources_left =
      m.GetAttributes(temp + "\\install-resources") != platform::kInvalidFileAttributes;
  EXPECT_EQ(resources_left, c.blocked);

  std::string log;
  m.ReadFile(temp + "\\pelorin_install.log", &log);
  EXPECT_EQ(log.find("another installer is running, result code 101") != std::string::npos,
            c.blocked)
      << log;
  EXPECT_EQ(log.find("window front-end not started") != std::string::npos, !c.blocked) << log;

  // A run stopped by the running installer leaves that installer's firewall rule as it was.
  if (c.blocked) {
    auto after = m.FindFirewallRule("Pelorin Installer");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->application, m.ToWindowsPath(kHolder));
    EXPECT_TRUE(after->enabled);
  }

  // Every run records the device identifier in both hives: the analytics start, before the
  // single-instance check, writes it with the report parameters, and a run that goes on again.
  const char* env_key = "SOFTWARE\\Veltrix\\Pelorin\\Env";
  std::string hklm = registry::ReadText(platform::Hive::kLocalMachine, env_key, "svid", "");
  std::string hkcu = registry::ReadText(platform::Hive::kCurrentUser, env_key, "svid", "");
  EXPECT_TRUE(std::regex_match(hklm, std::regex("[0-9a-f]{32}"))) << hklm;
  EXPECT_EQ(hkcu, hklm);
}

const std::vector<std::string> kNormal = {};
const std::vector<std::string> kSilent = {"--mode", "2"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceTest,
    ::testing::Values(
        Case{"same_copy", kNormal, kNormal, false, false, true},
        Case{"same_copy_silent", kSilent, kSilent, false, false, true},
        Case{"download_only_same_channel",
             {"--install-action", "1"},
             {"--install-action=1"},
             false,
             false,
             true},
        Case{"download_only_other_channels",
             {"--install-action", "1", "--force-channel", "111"},
             {"--install-action", "1", "--force-channel", "222"},
             false,
             false,
             false},
        Case{"normal_then_download_only", kNormal, {"--install-action", "1"}, false, false, false},
        Case{"download_only_then_normal", {"--install-action", "1"}, kNormal, false, false, false},
        Case{"product_installed", kNormal, kNormal, true, false, false},
        Case{"holder_killed", kNormal, kNormal, false, true, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
