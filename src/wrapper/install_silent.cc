/*
 * Drives an unattended install with no window. Exec reports the start, then either runs the
 * install pipeline on the calling thread or, when the product is already present, goes straight to
 * the completion path. OnNotify acts only on "complete" and "error": completion creates a registry
 * key, sets ui_state to 3, reports, launches and quits, while an error reports and logs the result
 * and detail codes before quitting.
 */
#include "wrapper/install_silent.h"

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "platform/current_machine.h"
#include "report/reporting.h"
#include "wrapper/shortcut.h"

namespace {

// Created under the 32-bit view of the machine hive on completion; only the key itself is written.
constexpr char kCompatUninstallKey[] =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{365ADADE-814B-400C-877C-95E9F684BBEB}";

}  // namespace

void InstallSilent::Exec() {
  GlobalConfig& config = GlobalConfig::Instance();
  report::ReportCommonAction(config, "start");
  config.ui_state = 0;
  if (!ProductPaths::Instance().IsProductInstalled()) {
    config.ui_state = 2;
    // Shortcuts to a launcher that a failed, cancelled or download-only run never placed would
    // only open an error: they come after a complete install.
    if (install_ && install_->Start() == 0 && install_->installed()) {
      shortcut::CreateInstallShortcuts();
    }
    return;
  }
  // The product is already installed, so the pipeline is skipped and the completion path runs
  // directly.
  OnNotify({"complete", std::nullopt, std::nullopt, std::nullopt});
}

void InstallSilent::OnNotify(const InstallNotification& notification) {
  GlobalConfig& config = GlobalConfig::Instance();
  if (notification.status == "complete") {
    platform::Current().RegCreateKey(platform::Hive::kLocalMachine, kCompatUninstallKey);
    config.ui_state = 3;
    report::ReportCommonAction(config, "complete");
    LaunchAfterInstall();
    Quit();
  } else if (notification.status == "error") {
    report::ReportError(config);
    LOG("install failed, result code {}, detail codes {} {} {} {}", config.result_code.load(),
        config.detail_code_0.load(), config.detail_code_1.load(), config.detail_code_2.load(),
        config.detail_code_3.load());
    Quit();
  }
}
