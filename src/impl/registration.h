#pragma once

// The product's registration with the system: where it lives (before the components are
// installed), its version (after), the entry of the installed-programs list and the URL protocol
// through which the store and pseudo-protocol links reach the launcher. Everything is written in
// HKEY_LOCAL_MACHINE except the URL protocol (HKEY_CLASSES_ROOT). Runs on the pipeline's thread.

#include <string_view>

// "InstallPath" = install_dir and "PelorinData" = data_path under the product key; true only
// when both were written.
bool SetPreRegistry();
// "Version" = main_version, then (only when that succeeded) "ExperimentId" = exp_id.
bool SetPostRegistry();
// The uninstall entry (its UninstallString the quoted uninstaller path, its DisplayIcon the plain
// one), then the URL protocol; failures are ignored.
void RegisterProduct();

// SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<key_name>: DisplayIcon, DisplayName,
// DisplayVersion, Publisher, UninstallString in that order; stops at the first failed write.
bool WriteUninstallEntry(std::string_view key_name, std::string_view uninstall_string,
                         std::string_view display_icon, std::string_view display_name,
                         std::string_view display_version, std::string_view publisher);
// HKCR\<scheme>: default = description, "URL Protocol" = executable; <scheme>\DefaultIcon =
// "<executable>,1"; <scheme>\shell and \shell\open = ""; \shell\open\command = "\"exe\" \"%1\"".
bool RegisterUrlProtocol(std::string_view scheme, std::string_view description,
                         std::string_view executable);

// "PelorinAutoStartSwitch" and "AppStoreAutoStartSwitch" (REG_QWORD under SettingsKey()): 1 when
// auto_start_market is not 0.
bool WriteAutoStartSwitches();

// The install-pending mark (ProductPaths' kInstallPendingValue): set before the install stage
// touches the machine and cleared as its very last step, so that an install cut short at any
// moment never counts as installed and the next run installs again.
bool MarkInstallPending();
bool ClearInstallPending();
