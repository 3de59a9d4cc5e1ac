#include <gtest/gtest.h>

#include "boot/initialize.h"
#include "common/global_config.h"
#include "common/product_paths.h"
#include "platform/current_machine.h"
#include "platform/firewall.h"
#include "support/test_machine.h"

namespace {

TEST(StartupTest, MutexProbe) {
  pelorin_test::TestMachine machine;
  EXPECT_FALSE(boot::IsMutexExist("probe-released", false));
  EXPECT_FALSE(boot::IsMutexExist("probe-released", false));  // released, so free again
  EXPECT_FALSE(boot::IsMutexExist("probe-kept", true));
  EXPECT_TRUE(boot::IsMutexExist("probe-kept", false));
  std::unique_ptr<platform::MutexHandle> handle;
  EXPECT_EQ(machine.machine().OpenMutex("Global\\probe-kept", &handle), 0u);
  EXPECT_EQ(machine.machine().OpenMutex("Local\\probe-kept", &handle),
            platform::kErrorFileNotFound);
}

TEST(StartupTest, FirewallRule) {
  pelorin_test::TestMachine machine;
  platform::FirewallPolicy policy(machine.machine());
  std::string self = machine.machine().ModulePath();

  boot::AddFirewallRule();
  auto rule = policy.Find("Pelorin Installer");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->application, self);
  EXPECT_TRUE(rule->enabled);
  EXPECT_TRUE(rule->allow);
  EXPECT_TRUE(rule->inbound);
  EXPECT_EQ(rule->profiles, "All");

  // A stale rule (other path, disabled) is brought up to date rather than duplicated.
  rule->application = "C:\\old\\PelorinInstaller.exe";
  rule->enabled = false;
  ASSERT_EQ(policy.Update(*rule), 0u);
  boot::AddFirewallRule();
  auto updated = policy.Find("Pelorin Installer");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->application, self);
  EXPECT_TRUE(updated->enabled);
  EXPECT_EQ(policy.List().size(), 1u);

  boot::RemoveFirewallRule();
  EXPECT_FALSE(policy.Find("Pelorin Installer"));
}

TEST(StartupTest, FrontEndChoice) {
  struct Case {
    int32_t install_mode, install_ui;
    boot::FrontEnd front_end;
  } cases[] = {
      {2, 1, boot::FrontEnd::kSilent},  // install mode is tested first
      {2, 0, boot::FrontEnd::kSilent},        {1, 1, boot::FrontEnd::kSdkWindow},
      {0, 0, boot::FrontEnd::kInstallWindow}, {1, 2, boot::FrontEnd::kInstallWindow},
  };
  for (const Case& c : cases) {
    GlobalConfig config;
    config.install_mode = c.install_mode;
    config.install_ui = c.install_ui;
    EXPECT_EQ(boot::ChooseFrontEnd(config), c.front_end) << c.install_mode << "/" << c.install_ui;
  }
}

TEST(StartupTest, CleanInstallResources) {
  pelorin_test::TestMachine machine;
  ProductPaths::Instance().Init("Pelorin");
  platform::Machine& m = machine.machine();
  std::string dir = ProductPaths::Instance().TempDir(TempKind::kInstallResources);
  ASSERT_EQ(m.CreateDirectories(dir + "\\a\\b"), 0u);
  ASSERT_EQ(m.WriteFile(dir + "\\a\\b\\c.bin", "x"), 0u);
  ASSERT_EQ(m.WriteFile(dir + "\\top.bin", "x"), 0u);
  boot::CleanInstallResources();
  EXPECT_EQ(m.GetAttributes(dir), platform::kInvalidFileAttributes);
  EXPECT_NE(m.GetAttributes(ProductPaths::Instance().TempDir(TempKind::kRoot)),
            platform::kInvalidFileAttributes);
  boot::CleanInstallResources();  // nothing there: nothing happens
}

}  // namespace
