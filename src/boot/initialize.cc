#include "boot/initialize.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/crash_logger.h"
#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "identity/device_id.h"
#include "ipc/client_type.h"
#include "ipc/ipc_manager.h"
#include "platform/current_machine.h"
#include "platform/display.h"
#include "report/reporting.h"
#include "tool/self_update.h"
#include "wrapper/install_silent.h"
#include "wrapper/window_kit.h"

// COM does not exist on this platform: the Windows build initialises it around the firewall
// call, for the UI thread (single-threaded apartment) and uninitialises it at shutdown. The
// machine's firewall policy needs none of that, so those steps have no code here.

namespace boot {

namespace {

// Single-instance claims live until the process exits; the mutex is never released explicitly,
// and the machine releases it when the process dies however it dies.
std::vector<std::unique_ptr<platform::MutexHandle>>& HeldMutexes() {
  static auto* held = new std::vector<std::unique_ptr<platform::MutexHandle>>();
  return *held;
}
std::mutex held_mutex;  // guards HeldMutexes()

// How long the "another installer" box waits for the feedback group before it shows the
// built-in one.
constexpr std::chrono::milliseconds kFeedbackGroupWait{3000};

// The rule as it stood before this run changed it (main thread only). A run that stops because
// another installer runs puts it back at shutdown: that installer's traffic relies on it.
std::optional<platform::FirewallRule> firewall_rule_before;
bool stopped_for_running_installer = false;  // main thread only
// A newer copy was started; it takes the firewall rule over (same name) and removes it when it
// ends. Removing it here could take it away from that copy while it runs.
bool handed_over_to_update = false;  // main thread only

void RestoreFirewallRule() {
  platform::Machine& machine = platform::Current();
  if (!firewall_rule_before) {
    machine.RemoveFirewallRule(kFirewallRuleName);
    return;
  }
  if (machine.UpdateFirewallRule(*firewall_rule_before) != platform::kErrorSuccess) {
    machine.RemoveFirewallRule(kFirewallRuleName);
    machine.AddFirewallRule(*firewall_rule_before);
  }
}

}  // namespace

bool RunSelfUpdate(const GlobalConfig& config) {
  if (!self_update::IsNeedSelfUpdate()) return false;
  report::ReportInstallerUpdate(config, 0, 1);
  if (self_update::Update() && self_update::Relaunch()) {
    report::ReportInstallerUpdate(config, 1, 1);
    return true;
  }
  report::ReportInstallerUpdate(config, 1, 0);
  return false;
}

void TellAnotherInstallerRuns() {
  std::string reason;
  if (platform::CanShowWindows(&reason)) {
    if (WindowKit* kit = LoadWindowKit(&reason)) {
      kit->ShowMessageBox("下载提示", "检测到有另一安装进程运行中。", "确认", "", kFeedbackGroupWait);
    } else {
      LOG("another installer is running; no box shown ({})", reason);
    }
  } else {
    LOG("another installer is running; no box shown ({})", reason);
  }
  if (!platform::RaiseWindowOfClass(kInstallWindowClass)) {
    LOG("no window of class {} to raise", kInstallWindowClass);
  }
}

bool IsMutexExist(std::string_view name, bool keep) {
  platform::Machine& machine = platform::Current();
  std::string full_name = fmt::format("Global\\{}", name);
  std::unique_ptr<platform::MutexHandle> handle;
  platform::WinError error = machine.OpenMutex(full_name, &handle);
  if (error != platform::kErrorFileNotFound) return true;  // opened, or held in a way we can't

  bool already_exists = false;
  error = machine.CreateMutex(full_name, /*initial_owner=*/true, &handle, &already_exists);
  if (!handle) return false;
  if (keep) {
    std::lock_guard lock(held_mutex);
    HeldMutexes().push_back(std::move(handle));
  } else {
    handle->Release();
  }
  return already_exists;
}

void CleanInstallResources() {
  std::string dir =
      JoinPath(ProductPaths::Instance().TempDir(TempKind::kRoot), "install-resources");
  RemoveTree(platform::Current(), dir);
}

void AddFirewallRule() {
  platform::Machine& machine = platform::Current();
  std::string application = machine.ModulePath();

  bool add = true;
  firewall_rule_before = machine.FindFirewallRule(kFirewallRuleName);
  if (std::optional<platform::FirewallRule> rule = firewall_rule_before) {
    bool changed = false;
    if (rule->application != application) {
      rule->application = application;
      changed = true;
    }
    if (!rule->enabled) {
      rule->enabled = true;
      changed = true;
    }
    add = false;
    if (changed && machine.UpdateFirewallRule(*rule) != platform::kErrorSuccess) {
      machine.RemoveFirewallRule(kFirewallRuleName);
      add = true;
    }
  }
  if (add) {
    platform::FirewallRule rule;
    rule.name = std::string(kFirewallRuleName);
    rule.application = application;
    rule.enabled = true;
    rule.allow = true;
    machine.AddFirewallRule(rule);
  }
}

void RemoveFirewallRule() { platform::Current().RemoveFirewallRule(kFirewallRuleName); }

FrontEnd ChooseFrontEnd(const GlobalConfig& config) {
  if (config.install_mode == 2) return FrontEnd::kSilent;
  if (config.install_ui == 1) return FrontEnd::kSdkWindow;
  return FrontEnd::kInstallWindow;
}

const char* FrontEndName(FrontEnd front_end) {
  switch (front_end) {
    case FrontEnd::kSilent:
      return "InstallSilent";
    case FrontEnd::kSdkWindow:
      return "SdkWindow";
    case FrontEnd::kInstallWindow:
      return "InstallWindow";
  }
  return "";
}

bool Initialize() {
  Logger::Instance().Start("pelorin_install");
  ProductPaths& paths = ProductPaths::Instance();
  paths.Init("Pelorin");
  GlobalConfig& config = GlobalConfig::Instance();
  config.Init(paths);

  AddFirewallRule();

  // Analytics: the SDK, its queue and upload manager, the report parameters, the probe thread.
  report::InitReporting();

  if (config.disable_self_update) LOG("self update disabled by the command line");
  if (!config.disable_self_update && RunSelfUpdate(config)) {
    LOG("self update, exit...");
    handed_over_to_update = true;
    return false;
  }
  // From here on every exception and every fatal signal leaves its line in the log.
  InstallCrashLogger();
  if (!ipc::InitIpc(ipc::kClientInstaller)) LOG("ipc init failed");

  if (paths.IsProductInstalled()) {
    LOG("product already installed, no single-instance check");
    CleanInstallResources();
    return true;
  }

  bool another = config.install_action == 1
                     ? IsMutexExist(fmt::format("{}-{}", kInstallerExe, config.channel_id), true)
                     : IsMutexExist(kInstallerExe, true);
  if (!another) {
    CleanInstallResources();
    return true;
  }

  config.RecordResult(ResultCode::kAnotherInstallerRunning);
  stopped_for_running_installer = true;
  LOG("another installer is running, result code {}", config.result_code.load());
  if (config.install_mode != 2) TellAnotherInstallerRuns();
  report::ReportError(config);  // "dt_error" with result code 101
  return false;
}

void Uninitialize() {
  ipc::UninitIpc();
  if (stopped_for_running_installer) {
    RestoreFirewallRule();
  } else if (!handed_over_to_update) {
    RemoveFirewallRule();
  }
  // Analytics: bounded wait for pending uploads; the rest stays queued for the next run.
  report::ShutdownReporting();
  Logger::Instance().Stop();
}

std::string ExitSummary(int exit_code) {
  std::string text;
  if (exit_code == kExitNoDisplay) {
    // The result code is still its untouched 0 here; printed alone it would read as a success.
    text = fmt::format(
        "PelorinInstaller.exe: nothing installed, the window could not open (exit code {})\n",
        exit_code);
  } else {
    const int result_code = GlobalConfig::Instance().result_code.load();
    text = fmt::format("PelorinInstaller.exe: result code {}", result_code);
    if (exit_code != result_code) text += fmt::format(" (exit code {})", exit_code);
    text += "\n";
  }
  const std::string log = Logger::Instance().path();
  if (!log.empty()) {
    text += fmt::format("log: {}\n", platform::Current().ToHostPath(log).value_or(log));
  }
  return text;
}

static std::string NoDisplayHint(const GlobalConfig& config) {
  // /S outranks --mode, so "add --mode 2" alone would give the same stop again.
  if (config.silent_switch) return "Run without /S and with --mode 2 for a silent install.";
  return "Run with --mode 2 for a silent install.";
}

int WinMain() {
  if (!Initialize()) {
    Uninitialize();
    return 0;
  }
  GlobalConfig& config = GlobalConfig::Instance();

  identity::WriteSvid();
  // The "env_status" event waits for slow probes, so it runs on a detached thread of its own.
  report::StartEnvStatusThread();

  FrontEnd front_end = ChooseFrontEnd(config);
  LOG("front-end: {}", FrontEndName(front_end));
  std::string no_display;
  if (front_end != FrontEnd::kSilent && !platform::CanShowWindows(&no_display)) {
    // Qt would abort the process without a display; stop before anything is installed.
    std::fprintf(stderr, "PelorinInstaller: %s; the installer window cannot open. %s\n",
                 no_display.c_str(), NoDisplayHint(config).c_str());
    LOG("{}; window front-end not started", no_display);
    Uninitialize();
    return kExitNoDisplay;
  }
  if (front_end == FrontEnd::kSilent) {
    // The front-end owns the pipeline; the pipeline only holds a weak reference back to it.
    auto silent = std::make_shared<InstallSilent>();
    silent->Attach(std::make_unique<Install>(silent));
    silent->Exec();
  } else {
    // The windows' module is loaded only now, so runs without a window never pay for it.
    std::string kit_error;
    WindowKit* kit = LoadWindowKit(&kit_error);
    if (kit == nullptr) {
      std::fprintf(stderr,
                   "PelorinInstaller: the window kit could not be loaded (%s); the installer "
                   "window cannot open. %s\n",
                   kit_error.c_str(), NoDisplayHint(config).c_str());
      Uninitialize();
      return kExitNoDisplay;
    }
    std::shared_ptr<InstallWrapper> window = front_end == FrontEnd::kInstallWindow
                                                 ? kit->CreateInstallWindow()
                                                 : kit->CreateSdkWindow();
    window->Attach(std::make_unique<Install>(window));
    window->Exec();
  }

  Uninitialize();
  return config.result_code;
}

}  // namespace boot
