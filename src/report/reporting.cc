/*
 * Starts and stops the analytics SDK for the installer and builds the parameter maps of the
 * installer's events. InitReporting must run first. It configures and starts the SDK, checks
 * whether the disk queue opened, installs the common and volatile parameters and starts the probe
 * thread. After that, each Report function only assembles a string map and hands it to
 * ReportEvent. The front-end events share one set of configuration keys, which AddCommon merges
 * into each event's own map. ShutdownReporting stops the transport manager before the SDK log.
 */
#include "report/reporting.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "env/machine_probe.h"
#include "env/probe_thread.h"
#include "env/report_params.h"
#include "platform/current_machine.h"
#include "report/lumora_logger.h"
#include "report/transport_mgr.h"

namespace report {

bool IsLumoraDebug() {
  auto value =
      registry::ReadQword(platform::Hive::kLocalMachine, ProductPaths::Instance().ProductKey(),
                          "DEV_enable_lumora_debug");
  // A missing value, or any value other than 1, leaves debug mode off.
  return value && *value == 1;
}

void InitReporting() {
  lumora::LumoraConfig config;
  config.app_key = lumora::kAppKey;
  config.upload_channel = 1;
  config.debug = IsLumoraDebug();
  config.db_dir = ProductPaths::Instance().DbDir();
  config.use_storage = 1;
  config.stop_wait_ms = 1000;
  lumora::LumoraClient::InitSDK(config);
  // Queried once InitSDK has started the SDK. A false answer is only logged, and reporting goes on
  // without the disk queue.
  if (!lumora::TransportMgr::Instance().has_storage())
    LOG("analytics queue in {} unusable: events are not kept on disk this run", config.db_dir);
  lumora::LumoraClient::set_common_params(param::BuildCommonParams());
  lumora::LumoraClient::SetVolatileParams(param::InitVolatileParams());
  env::StartProbeThread();
}

void ShutdownReporting() {
  // The transport manager stops first so that anything it logs while waiting for uploads still
  // reaches the SDK log, which refuses calls after Stop.
  lumora::TransportMgr::Instance().Shutdown();
  Lumora::Logger::Instance().Stop();  // the process ends right after; nothing logs later
}

bool HasSecondLevelAddressTranslation() {
  platform::CpuFacts cpu;
  // A failed processor query counts as no support, so "ept_state" is "0" in that case too.
  return platform::Current().QueryCpu(&cpu) == platform::kErrorSuccess && cpu.slat;
}

void ReportEnvStatus() {
  ReportEvent(
      "env_status",
      {{"source", "PelorinInstaller.exe"},
       {"hyperv_state", std::to_string(env::GetHyperVState())},
       {"vt_state", env::MachineProbe::Instance().IsVirtualizationFirmwareEnabled() ? "1" : "0"},
       {"vt_support", std::to_string(env::GetVtSupport())},
       {"ept_state", HasSecondLevelAddressTranslation() ? "1" : "0"},
       {"base_board_vendor", env::GetBaseBoardVendor()}});
}

// Nothing joins the detached thread, so shutdown does not wait for this event.
void StartEnvStatusThread() { std::thread(ReportEnvStatus).detach(); }

std::map<std::string, std::string> CommonUiParams(const GlobalConfig& config) {
  // "new_install" is "1" when the product is not installed at the moment of the call.
  return {{"appid", config.app_id},
          {"appt", std::to_string(config.app_type)},
          {"channel_id", std::to_string(config.channel_id)},
          {"build_id", std::to_string(config.build_id)},
          {"installer_version", config.version},
          {"from_source", config.install_config_report},
          {"new_install", ProductPaths::Instance().IsProductInstalled() ? "0" : "1"},
          {"exp_id", config.exp_id}};
}

namespace {

void AddCommon(const GlobalConfig& config, std::map<std::string, std::string>* params) {
  // The event's own keys are filled first, so a common key overwrites an event key of the same
  // name.
  for (auto& [key, value] : CommonUiParams(config)) (*params)[key] = std::move(value);
}

}  // namespace

std::map<std::string, std::string> InstallerUpdateParams(const GlobalConfig& config, int step,
                                                         int result) {
  // Example: step 2, result 0 gives {"update_step":"2","result":"0"} plus the eight common keys.
  std::map<std::string, std::string> params{{"update_step", std::to_string(step)},
                                            {"result", std::to_string(result)}};
  AddCommon(config, &params);
  return params;
}

void ReportInstallerUpdate(const GlobalConfig& config, int step, int result) {
  ReportEvent("installer_update", InstallerUpdateParams(config, step, result));
}

void ReportCommonAction(const GlobalConfig& config, const std::string& state) {
  std::map<std::string, std::string> params{{"state", state}};
  AddCommon(config, &params);
  ReportEvent("common_action", params);
}

std::map<std::string, std::string> ErrorParams(const GlobalConfig& config) {
  // Each atomic is loaded separately, so the codes are not one snapshot if another thread is still
  // setting them. install_duration uses integer division by 10000, so 25000 becomes "2".
  std::map<std::string, std::string> params{
      {"page_id", "popup_install"},
      {"card_id", "installing_card"},
      {"current_component", config.current_component},
      {"error_code", std::to_string(config.result_code.load())},
      {"detail_code_0", std::to_string(config.detail_code_0.load())},
      {"detail_code_1", std::to_string(config.detail_code_1.load())},
      {"detail_code_2", std::to_string(config.detail_code_2.load())},
      {"detail_code_3", std::to_string(config.detail_code_3.load())},
      {"error_message", config.error_message},
      {"error_message_1", config.error_message_1},
      {"error_message_2", config.error_message_2},
      {"duration_time", std::to_string(config.install_duration.load() / 10000)}};
  AddCommon(config, &params);
  return params;
}

void ReportError(const GlobalConfig& config) { ReportEvent("dt_error", ErrorParams(config)); }

}  // namespace report
