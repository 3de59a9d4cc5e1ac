/*
 * Runs the installer's start-up steps in this process against a fresh TestMachine: the named-mutex
 * probe, adding, updating and removing the firewall rule, choosing a front-end from install_mode
 * and install_ui, and deleting the install-resources temp folder without following links.
 * FirewallFails wraps the machine through MachineWrapper and ScopedMachine so that one firewall
 * call answers access denied while every other call passes through, which shows AddFirewallRule
 * goes on after a failure. ProductPaths::Init must run before TempDir is asked for a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "boot/initialize.h"
#include "common/global_config.h"
#include "common/product_paths.h"
#include "platform/current_machine.h"
#include "platform/firewall.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace {

TEST(StartupTest, MutexProbe) {
  pelorin_test::TestMachine machine;
  // With false the probe releases the mutex it created, so probing the same name again still finds
  // it free.
  EXPECT_FALSE(boot::IsMutexExist("probe-released", false));
  EXPECT_FALSE(boot::IsMutexExist("probe-released", false));  // released, so free again
  // With true the mutex is kept, so the next probe of that name finds it taken.
  EXPECT_FALSE(boot::IsMutexExist("probe-kept", true));
  EXPECT_TRUE(boot::IsMutexExist("probe-kept", false));
  std::unique_ptr<platform::MutexHandle> handle;
  // The kept mutex lives under the Global prefix: opening it there succeeds and the Local name is
  // not found.
  EXPECT_EQ(machine.machine().OpenMutex("Global\\probe-kept", &handle), 0u);
  EXPECT_EQ(machine.machine().OpenMutex("Local\\probe-kept", &handle),
            platform::kErrorFileNotFound);
}

TEST(StartupTest, FirewallRule) {
  pelorin_test::TestMachine machine;
  platform::FirewallPolicy policy(machine.machine());
  std::string self = machine.machine().ModulePath();

  // The rule must name the running module and be enabled, inbound and allowing on all profiles.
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
  // One rule in the list shows the stale rule was updated in place rather than joined by a second.
  EXPECT_EQ(policy.List().size(), 1u);

  // Removal deletes the rule by its name, leaving nothing for Find.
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
  // The resources folder goes with its nested folders and files, while the temp root above it must
  // survive.
  boot::CleanInstallResources();
  EXPECT_EQ(m.GetAttributes(dir), platform::kInvalidFileAttributes);
  EXPECT_NE(m.GetAttributes(ProductPaths::Instance().TempDir(TempKind::kRoot)),
            platform::kInvalidFileAttributes);
  boot::CleanInstallResources();  // nothing there: nothing happens
}

TEST(StartupTest, CleanInstallResourcesRemovesLinksNeverWhatTheyPointAt) {
  namespace fs = std::filesystem;
  pelorin_test::TestMachine machine;
  ProductPaths::Instance().Init("Pelorin");
  platform::Machine& m = machine.machine();
  std::string dir = ProductPaths::Instance().TempDir(TempKind::kInstallResources);
  ASSERT_EQ(m.CreateDirectories(dir + "\\sub"), 0u);
  ASSERT_EQ(m.WriteFile(dir + "\\sub\\own.bin", "x"), 0u);
  // Outside the tree: a file and a directory that the clean-up must leave alone.
  const fs::path outside = fs::path(machine.root()) / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file.txt") << "keep";
  std::ofstream(outside / "folder" / "inner.txt") << "keep";
  const fs::path host = machine.HostPath(dir);
  // Links to a file, to a directory and to a missing path; the dangling one must go too, although
  // following it would fail.
  fs::create_symlink(outside / "file.txt", host / "file_link");
  fs::create_directory_symlink(outside / "folder", host / "sub" / "folder_link");
  fs::create_symlink(outside / "gone", host / "dangling_link");

  boot::CleanInstallResources();
  EXPECT_EQ(m.GetAttributes(dir), platform::kInvalidFileAttributes);
  // symlink_status looks at the path itself, so a link left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
  EXPECT_TRUE(fs::exists(outside / "file.txt"));
  EXPECT_TRUE(fs::exists(outside / "folder" / "inner.txt"));

  // The directory itself a link: the link goes, its target stays.
  fs::create_directories(host.parent_path());
  // Now the install-resources path is itself a directory link; deleting through it would empty
  // outside/folder.
  fs::create_directory_symlink(outside / "folder", host);
  boot::CleanInstallResources();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
  EXPECT_TRUE(fs::exists(outside / "folder" / "inner.txt"));
}

// A firewall that refuses one operation.
class FirewallFails : public platform::MachineWrapper {
 public:
  // add and update choose which firewall call answers kErrorAccessDenied; the other calls reach
  // the wrapped machine.
  FirewallFails(platform::Machine* target, bool add, bool update)
      : MachineWrapper(target), add_(add), update_(update) {}
  platform::WinError AddFirewallRule(const platform::FirewallRule& rule) override {
    return add_ ? platform::kErrorAccessDenied : MachineWrapper::AddFirewallRule(rule);
  }
  platform::WinError UpdateFirewallRule(const platform::FirewallRule& rule) override {
    return update_ ? platform::kErrorAccessDenied : MachineWrapper::UpdateFirewallRule(rule);
  }

 private:
  const bool add_, update_;
};

TEST(StartupTest, FirewallFailuresAreSurvivedAndAStaleRuleIsReplaced) {
  pelorin_test::TestMachine machine;
  platform::FirewallPolicy policy(machine.machine());
  const std::string self = machine.machine().ModulePath();
  {
    // Nothing can be added: start-up goes on without a rule.
    platform::ScopedMachine scoped(
        std::make_unique<FirewallFails>(&machine.machine(), true, false));
    // With adding denied, start-up returns without a rule and without failing.
    boot::AddFirewallRule();
    EXPECT_FALSE(policy.Find("Pelorin Installer"));
  }
  // A stale rule that cannot be updated is removed and added anew.
  platform::FirewallRule stale;
  stale.name = "Pelorin Installer";
  stale.application = "C:\\old\\PelorinInstaller.exe";
  stale.enabled = false;
  ASSERT_EQ(policy.Add(stale), 0u);
  {
    platform::ScopedMachine scoped(
        std::make_unique<FirewallFails>(&machine.machine(), false, true));
    boot::AddFirewallRule();
  }
  // Update was denied but add was not, so a single enabled rule naming this module shows the stale
  // one was removed and added again.
  ASSERT_EQ(policy.List().size(), 1u);
  EXPECT_EQ(policy.List()[0].application, self);
  EXPECT_TRUE(policy.List()[0].enabled);
}

}  // namespace
