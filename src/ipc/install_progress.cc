#include "ipc/install_progress.h"

#include <fmt/format.h>

#include "ipc/ipc_manager.h"
#include "platform/text.h"

namespace ipc {
namespace {

// The SDK product name comes from the command line and may hold any bytes, while the records are
// JSON, whose texts must be UTF-8. Invalid bytes become U+FFFD, as the install-state table stores
// them, before the name goes into the row key, so that key and record agree.
std::string ValidUtf8(const std::string& text) {
  if (platform::IsWellFormedUtf8(text)) return text;
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

InstallProgressReporter::InstallProgressReporter(InstallStateTable* table, IpcManager* manager)
    : table_(table), manager_(manager) {}

void InstallProgressReporter::Report(const std::string& status, bool pre_download,
                                     const std::string& sdk_product, float percent,
                                     const std::string& completed_length,
                                     const std::string& total_length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string percent_text =
      percent != 0 ? fmt::format("{:f}", static_cast<double>(percent)) : std::string();
  auto update = [&](AppInstallState* state) {
    state->status = status;
    state->completed_length = completed_length;
    state->total_length = total_length;
    state->percent = percent_text;
  };
  if (pre_download) {
    const std::string product = ValidUtf8(sdk_product);
    AppInstallState state;
    state.pkgname = fmt::format("pcqrvsdk.predownload.{}", product);
    state.source = product;
    state.installing_market = true;
    update(&state);
    StoreAndBroadcast(state);
    return;
  }
  for (AppInstallState& state : table_->LoadAll()) {
    if (!state.installing_market.value_or(false)) continue;
    update(&state);
    StoreAndBroadcast(state);
  }
}

void InstallProgressReporter::StoreAndBroadcast(const AppInstallState& state) {
  table_->Save(state);
  // The packet's data is the record itself; the wire form orders its members by key anyway.
  // Records read back from the table may carry what other processes stored: never throw on it.
  nlohmann::json data = nlohmann::json::parse(
      ToJson(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  IpcPacketPtr packet = manager_->MakePacket(kClientPcqrvSdk, kMsgInstallState, data, false);
  manager_->Send(packet, /*global=*/true);
  manager_->Send(packet, /*global=*/false);
}

void ReportInstallProgress(const std::string& status, bool pre_download,
                           const std::string& sdk_product, float percent,
                           const std::string& completed_length, const std::string& total_length) {
  static InstallStateTable* table = new InstallStateTable();
  static InstallProgressReporter* reporter =
      new InstallProgressReporter(table, &IpcManager::Instance());
  reporter->Report(status, pre_download, sdk_product, percent, completed_length, total_length);
}

}  // namespace ipc
