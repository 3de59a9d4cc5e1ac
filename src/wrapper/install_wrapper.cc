/*
 * Keeps one process-wide pointer to the live front-end so that the InstallCtrl handler, running on
 * an IPC thread, can reach it under a mutex. The constructor sets the pointer and registers the
 * handler; the destructor clears it and destroys the pipeline while holding the same lock.
 * OnInstallCtrl turns the packet's integer code into Pause, Resume or Quit on the attached
 * pipeline. The two static helpers decide how the store is started, or told what to open, once an
 * install has finished.
 */
#include "wrapper/install_wrapper.h"

#include <mutex>

#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "ipc/ipc_manager.h"
#include "sys/utils.h"
#include "tool/launch_market.h"

namespace {

// The front-end InstallCtrl reaches. Held while a packet is handled, so a front-end (and the
// pipeline it owns) is never destroyed under a handler.
std::mutex front_end_mutex;
// Set by each constructor and cleared only by its own destructor, so a later front-end replaces an
// earlier one, and destroying the earlier one leaves the later one in place.
InstallWrapper* front_end = nullptr;  // guarded by front_end_mutex

// A null packet, or a message arriving when no front-end is set, is refused with false instead of
// being handled.
bool DispatchInstallCtrl(const ipc::IpcPacketPtr& packet) {
  std::lock_guard lock(front_end_mutex);
  if (front_end == nullptr || !packet) return false;
  return front_end->OnInstallCtrl(*packet);
}

}  // namespace

InstallWrapper::InstallWrapper() {
  {
    std::lock_guard lock(front_end_mutex);
    front_end = this;
  }
  ipc::IpcManager::Instance().RegisterHandler(kMsgInstallCtrl, DispatchInstallCtrl);
}

InstallWrapper::~InstallWrapper() {
  // The lock is held through install_.reset(), so a handler already inside OnInstallCtrl finishes
  // before the pipeline it may be pausing is destroyed.
  std::lock_guard lock(front_end_mutex);
  if (front_end == this) front_end = nullptr;
  install_.reset();
}

void InstallWrapper::Quit() {
  GlobalConfig::Instance().quit_requested = true;
  if (install_) install_->Stop();
}

void InstallWrapper::Attach(std::unique_ptr<Install> install) {
  // The same lock as the handler's, so a concurrent InstallCtrl never sees install_ while it is
  // being replaced.
  std::lock_guard lock(front_end_mutex);
  install_ = std::move(install);
}

bool InstallWrapper::OnInstallCtrl(const ipc::IpcPacket& packet) {
  int64_t code = 0;
  try {
    const nlohmann::json& value = packet.data.at("code");
    // get<int> would convert true, 1.9 and 4294967297 alike into 1 (pause): only an integer is a
    // code, and it is compared whole.
    if (value.is_number_unsigned()) {
      uint64_t unsigned_code = value.get<uint64_t>();
      // Unsigned values above 3, e.g. 4294967297, become 0 and fall to the default case instead of
      // being narrowed to a valid code.
      code = unsigned_code > 3 ? 0 : static_cast<int64_t>(unsigned_code);
    } else if (value.is_number_integer()) {
      code = value.get<int64_t>();
    } else {
      LOG("Json parse error, please check InstallCtrl, code is not an integer: {}", value.dump());
      return false;
    }
  } catch (const nlohmann::json::exception& e) {
    LOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
  // A well-formed code with no pipeline attached is still reported as handled.
  if (!install_) return true;
  switch (code) {
    case 1:
      install_->Pause();
      break;
    case 2:
      install_->Resume();
      break;
    case 3:
      Quit();
      break;
    default:
      break;
  }
  return true;
}

void InstallWrapper::LaunchStoreWithProtocol(const std::vector<std::string>& protocols) {
  for (const std::string& protocol : protocols) {
    // A running store takes the protocol over IPC; only when that fails is a new store process
    // started, once per protocol.
    if (market::SendToRunningStore(protocol)) continue;
    std::string store =
        JoinPath(ProductPaths::Instance().ComponentVersionDir(1), market::kStoreExe);
    utils::ShellOpen(store, utils::BuildCommandLine({{"pseudo-protocol", protocol}}),
                     /*wait=*/false, "");
  }
}

void InstallWrapper::LaunchAfterInstall() {
  const GlobalConfig& config = GlobalConfig::Instance();
  if (config.pullup_type == 0) return;
  if (!config.client_pseudo_protocol.empty()) {
    LaunchStoreWithProtocol({config.client_pseudo_protocol});
  } else if (!config.app_id.empty()) {
    market::LaunchAppInStore();
  } else {
    market::DirectlyLaunchMarket();  // with pullup_type not 0: opens the store's window
  }
}
