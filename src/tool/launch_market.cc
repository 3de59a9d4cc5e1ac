#include "tool/launch_market.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "ipc/client_type.h"
#include "ipc/ipc_manager.h"
#include "platform/text.h"
#include "sys/utils.h"

namespace market {

namespace {

// The configuration text as an object; a discarded or non-object value otherwise.
nlohmann::json ParseConfig(const std::string& config_text) {
  // An empty text gives a null value; allow_exceptions false turns malformed text into a discarded
  // value instead of throwing, so callers need only the is_object check.
  if (config_text.empty()) return nlohmann::json();
  return nlohmann::json::parse(config_text, nullptr, /*allow_exceptions=*/false);
}

// Example: 4294967297 becomes 1.
uint32_t Channel32(uint64_t channel) { return static_cast<uint32_t>(channel); }

}  // namespace

std::string PercentEncode(std::string_view text) { return platform::PercentEncode(text, "-._~"); }

std::string ConfigMemberJson(const std::string& config_text, std::string_view key) {
  nlohmann::json config = ParseConfig(config_text);
  if (!config.is_object()) return "";
  auto it = config.find(key);
  if (it == config.end()) return "";
  // Compact, with invalid UTF-8 replaced rather than throwing; a string member comes back with its
  // quotes, so "x" is written as "\"x\"".
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ApkChannel(const std::string& config_text) {
  nlohmann::json config = ParseConfig(config_text);
  if (!config.is_object()) return "";
  auto extra = config.find("extra_info");
  if (extra == config.end() || !extra->is_object()) return "";
  auto channel = extra->find("apk_channel");
  // A non-string apk_channel, such as a number, yields "" rather than its text.
  return channel != extra->end() && channel->is_string() ? channel->get<std::string>() : "";
}

std::string OpenStoreWindowUrl(uint64_t channel, const std::string& config_text,
                               int32_t pullup_type) {
  // report_info is encoded because it is JSON text; only pullup_type 2 gives silent=1.
  return fmt::format(
      "pelorin://client/windowActive?qrv_downloader_channel_id={}&report_info={}&silent={}",
      Channel32(channel), PercentEncode(ConfigMemberJson(config_text, "report_info")),
      pullup_type == 2 ? 1 : 0);
}

std::string InstallAndNoticeDownloaderUrl(uint64_t channel, const std::string& package,
                                          int32_t game_type, const std::string& apk_channel) {
  // silent=1 is fixed in this URL, and InstallAndNoticeDownloader also adds the "silent" option.
  return fmt::format(
      "pelorin://app/installAndNoticeDownloader?qrv_downloader_channel_id={}&pkgname={}&game_type="
      "{}&apk_channel={}&silent=1",
      Channel32(channel), package, game_type, apk_channel);
}

std::string CallAppAutoAdaptiveEnvUrl(uint64_t channel, const std::string& app_id, int32_t app_type,
                                      const std::string& config_text, bool silent,
                                      int32_t app_pullup_type) {
  // Both flags are reduced to 0 or 1: any app_pullup_type other than 1, 2 included, becomes 0.
  return fmt::format(
      "pelorin://app/callAppAutoAdaptiveEnv?qrv_downloader_channel_id={}&pkgname={}&game_type={}"
      "&extra_info={}&report_info={}&silent={}&app_pullup_type={}",
      Channel32(channel), app_id, app_type,
      PercentEncode(ConfigMemberJson(config_text, "extra_info")),
      PercentEncode(ConfigMemberJson(config_text, "report_info")), silent ? 1 : 0,
      app_pullup_type == 1 ? 1 : 0);
}

std::map<std::string, std::string> StoreOptions(const std::string& url, bool silent) {
  std::map<std::string, std::string> options = {{"from", kStoreFromInstaller},
                                                {"pseudo-protocol", url}};
  if (silent) options["silent"] = "";
  return options;
}

void StartStore(const std::map<std::string, std::string>& options) {
  const std::string store = JoinPath(ProductPaths::Instance().ComponentVersionDir(1), kStoreExe);
  utils::ShellOpen(store, utils::BuildCommandLine(options), /*wait=*/false, "");
}

bool SendToRunningStore(const std::string& url) {
  // A process id of 0 means no store was found; the caller then starts one instead of sending.
  if (utils::FindProcessId(kStoreExe) == 0) return false;
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.Send(manager.MakePacket(ipc::kClientAppStore, kMsgStoreProtocol, {{"content", url}},
                                  /*handle_self_ipc=*/true),
               /*global=*/true);
  return true;
}

void OpenStoreWindow() {
  const GlobalConfig& config = GlobalConfig::Instance();
  StartStore(StoreOptions(
      OpenStoreWindowUrl(config.channel_id, config.install_config_text, config.pullup_type), true));
}

void InstallAndNoticeDownloader(uint64_t channel, const std::string& package, int32_t game_type,
                                const std::string& apk_channel) {
  StartStore(
      StoreOptions(InstallAndNoticeDownloaderUrl(channel, package, game_type, apk_channel), true));
}

void CallAppAutoAdaptiveEnv(bool silent) {
  const GlobalConfig& config = GlobalConfig::Instance();
  StartStore(StoreOptions(
      CallAppAutoAdaptiveEnvUrl(config.channel_id, config.app_id, config.app_type,
                                config.install_config_text, silent, config.app_pullup_type),
      true));
}

void DirectlyLaunchMarket() {
  if (GlobalConfig::Instance().pullup_type == 0) {
    LOG("NotifyMarketLaunch canceled.PullupType::kNone");
    return;
  }
  OpenStoreWindow();
}

void LaunchAppInStore() {
  const GlobalConfig& config = GlobalConfig::Instance();
  // install_priority 1 makes the call silent even when pullup_type is not 2.
  CallAppAutoAdaptiveEnv(config.pullup_type == 2 || config.install_priority == 1);
}

void HandProtocolToStore(const std::string& url) {
  // A store is started only when none runs; its options then carry the URL without "from".
  if (SendToRunningStore(url)) return;
  // The hand-over names no source ("from"); only a store meant to come to the front is started
  // without "silent".
  std::map<std::string, std::string> options = {{"pseudo-protocol", url}};
  if (GlobalConfig::Instance().pullup_type != 1) options["silent"] = "";
  StartStore(options);
}

}  // namespace market
