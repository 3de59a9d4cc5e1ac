#pragma once

// The install progress broadcast: at each stage change and progress step the pipeline updates
// the install-state records of the apps that wait for the installer (or, in pre-download mode,
// one record of its own), stores them in "install_states.db" and sends each to the host SDK
// (client type 20001) as message 80001, in the Global and then the Local namespace.

#include <memory>
#include <mutex>
#include <string>

#include "store/install_state_table.h"

namespace ipc {

class IpcManager;

inline constexpr int32_t kMsgInstallState = 80001;

class InstallProgressReporter {
 public:
  // Neither pointer is owned; both must outlive the reporter.
  InstallProgressReporter(InstallStateTable* table, IpcManager* manager);

  // `percent` 0 gives an empty "percent" text, anything else six decimals ("42.500000").
  // Pre-download: one record "pcqrvsdk.predownload.<sdk_product>" with "source" = sdk_product and
  // "installing_market" true. Otherwise every stored record whose "installing_market" is true
  // gets the status, percentage and byte texts. Each changed record is stored, then sent twice;
  // send failures are ignored. Thread-safe (one call at a time).
  void Report(const std::string& status, bool pre_download, const std::string& sdk_product,
              float percent, const std::string& completed_length, const std::string& total_length);

 private:
  void StoreAndBroadcast(const AppInstallState& state);

  std::mutex mutex_;  // one report at a time: the table's connection is not shared
  InstallStateTable* table_;
  IpcManager* manager_;
};

// The pipeline's call: the process-wide reporter over "install_states.db" in the product's
// database directory and IpcManager::Instance(), created on first use (needs ProductPaths
// initialised). The pre-download flag is `install_action` == 1 and the SDK product the option
// "sdk-product" of the configuration.
void ReportInstallProgress(const std::string& status, bool pre_download,
                           const std::string& sdk_product, float percent,
                           const std::string& completed_length, const std::string& total_length);

}  // namespace ipc
