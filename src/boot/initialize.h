#pragma once

// Process entry, start-up and shutdown of the installer. The order of the steps is fixed: each
// step may rely on those before it (the logger before everything, the product paths before the
// configuration, the configuration before the single-instance rule).
//
// Everything here runs on the main thread. The caller (main) has installed the current machine
// and handed the argument vector to GlobalConfig before WinMain.

#include <string>
#include <string_view>

class GlobalConfig;

namespace boot {

inline constexpr std::string_view kInstallerExe = "PelorinInstaller.exe";
inline constexpr std::string_view kFirewallRuleName = "Pelorin Installer";
// Exit code of a window run that found no display: it stops before anything is installed and
// tells the user to run silently (--mode 2).
inline constexpr int kExitNoDisplay = 102;

// Initialize, the front-end, Uninitialize; returns the process exit code: GlobalConfig's
// result_code, or 0 when start-up stopped early.
int WinMain();
// Unless silent: the box that says another installer runs, then that installer's window is
// raised (main thread; the window kit is started for the box).
void TellAnotherInstallerRuns();

// The lines a person running the installer from a terminal reads when it ends: the result code
// (and the exit code when start-up stopped early and they differ) and the host path of the log.
// Call after WinMain.
std::string ExitSummary(int exit_code);

// true: go on and install. false: stop now (a newer copy was started, or another installer is
// running).
bool Initialize();
// The shutdown sequence; runs on both paths.
void Uninitialize();

// The self-update step: asks the back-end's policy, downloads and verifies the newer copy, starts
// it, and reports each step as "installer_update". True when the newer copy was started (this
// process is to end); false when the install goes on with this copy.
bool RunSelfUpdate(const GlobalConfig& config);

// Whether another process holds the mutex "Global\<name>". When no one does, the mutex is created
// owned by this process; with `keep` the handle stays open for the life of the process (the
// single-instance claim), otherwise it is released and closed before returning.
bool IsMutexExist(std::string_view name, bool keep);

// Removes "install-resources" under the product temp directory with everything in it; failures
// are silent.
void CleanInstallResources();

// Makes sure the firewall holds an enabled "Pelorin Installer" rule for this executable, and
// removes it again. Failures are not reported.
void AddFirewallRule();
void RemoveFirewallRule();

enum class FrontEnd { kSilent, kSdkWindow, kInstallWindow };
// Install mode 2 is silent whatever the UI choice; else install_ui 1 is the SDK window.
FrontEnd ChooseFrontEnd(const GlobalConfig& config);
const char* FrontEndName(FrontEnd front_end);

}  // namespace boot
