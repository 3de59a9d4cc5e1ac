/*
 * Writes the product's registry values through registry::WriteText and registry::WriteNumber,
 * taking the values from the GlobalConfig singleton and the key paths from the ProductPaths
 * singleton. RegisterProduct builds on WriteUninstallEntry and RegisterUrlProtocol, naming both
 * keys after the product name and pointing them at executables in component directory 1. No state
 * is kept between calls, so the order of calls is left to the caller.
 */
#include "impl/registration.h"

#include <fmt/core.h>

#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"

namespace {

using platform::Hive;

// The {} receives the key_name passed to WriteUninstallEntry; RegisterProduct passes the product
// name.
constexpr std::string_view kUninstallKeyFormat =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}";

// Both the uninstaller and the launcher paths handed to the registry are built here, so both
// always point into ComponentDir(1).
std::string ApplicationFile(std::string_view name) {
  return JoinPath(ProductPaths::Instance().ComponentDir(1), name);
}

}  // namespace

bool SetPreRegistry() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const std::string& key = ProductPaths::Instance().ProductKey();
  // Both writes are attempted before the results are combined, so a failed InstallPath write does
  // not skip PelorinData.
  bool path = registry::WriteText(Hive::kLocalMachine, key, "InstallPath", config.install_dir);
  bool data = registry::WriteText(Hive::kLocalMachine, key, "PelorinData", config.data_path);
  return path && data;
}

bool SetPostRegistry() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const std::string& key = ProductPaths::Instance().ProductKey();
  if (!registry::WriteText(Hive::kLocalMachine, key, "Version", config.main_version)) {
    return false;
  }
  return registry::WriteText(Hive::kLocalMachine, key, "ExperimentId", config.exp_id);
}

bool WriteUninstallEntry(std::string_view key_name, std::string_view uninstall_string,
                         std::string_view display_icon, std::string_view display_name,
                         std::string_view display_version, std::string_view publisher) {
  std::string key = fmt::format(fmt::runtime(kUninstallKeyFormat), key_name);
  return registry::WriteText(Hive::kLocalMachine, key, "DisplayIcon", display_icon) &&
         registry::WriteText(Hive::kLocalMachine, key, "DisplayName", display_name) &&
         registry::WriteText(Hive::kLocalMachine, key, "DisplayVersion", display_version) &&
         registry::WriteText(Hive::kLocalMachine, key, "Publisher", publisher) &&
         registry::WriteText(Hive::kLocalMachine, key, "UninstallString", uninstall_string);
}

bool RegisterUrlProtocol(std::string_view scheme, std::string_view description,
                         std::string_view executable) {
  const std::string root(scheme);
  const std::string shell = root + "\\shell";
  const std::string open = shell + "\\open";
  // An empty value name sets the key's default value, and a key with a "URL Protocol" value is
  // treated by Windows as a protocol handler. In the command, %1 receives the whole link.
  return registry::WriteText(Hive::kClassesRoot, root, "", description) &&
         registry::WriteText(Hive::kClassesRoot, root, "URL Protocol", executable) &&
         registry::WriteText(Hive::kClassesRoot, root + "\\DefaultIcon", "",
                             fmt::format("{},1", executable)) &&
         registry::WriteText(Hive::kClassesRoot, shell, "", "") &&
         registry::WriteText(Hive::kClassesRoot, open, "", "") &&
         registry::WriteText(Hive::kClassesRoot, open + "\\command", "",
                             fmt::format("\"{}\" \"%1\"", executable));
}

void RegisterProduct() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const ProductPaths& paths = ProductPaths::Instance();
  const std::string uninstaller = ApplicationFile("Uninstall.exe");
  // The uninstall string is run as a command line: unquoted, "C:\Program Files\…" would first
  // be tried as "C:\Program.exe". The icon is a plain path and stays as it is.
  WriteUninstallEntry(paths.product_name(), fmt::format("\"{}\"", uninstaller), uninstaller,
                      "Quorva", config.main_version, "Veltrix");
  RegisterUrlProtocol(paths.product_name(), "Pelorin class",
                      ApplicationFile("PelorinLauncher.exe"));
}

bool WriteAutoStartSwitches() {
  // Any non-zero auto_start_market, for example 2, becomes 1. Both switches get the same value,
  // and the second is still written when the first fails.
  const uint64_t on = GlobalConfig::Instance().auto_start_market != 0 ? 1 : 0;
  const std::string key = ProductPaths::Instance().SettingsKey();
  bool pelorin = registry::WriteNumber(Hive::kLocalMachine, key, "PelorinAutoStartSwitch", on);
  bool store = registry::WriteNumber(Hive::kLocalMachine, key, "AppStoreAutoStartSwitch", on);
  return pelorin && store;
}

bool MarkInstallPending() {
  return registry::WriteNumber(Hive::kLocalMachine, ProductPaths::Instance().ProductKey(),
                               kInstallPendingValue, 1);
}

bool ClearInstallPending() {
  platform::WinError error = platform::Current().RegDeleteValue(
      Hive::kLocalMachine, ProductPaths::Instance().ProductKey(), kInstallPendingValue);
  // A value that is already gone also counts as cleared, so calling this twice, or without an
  // earlier MarkInstallPending, still returns true.
  return error == platform::kErrorSuccess || error == platform::kErrorFileNotFound;
}
