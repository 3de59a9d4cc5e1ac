#pragma once

// Starting the store ("PelorinStore.exe") after an install and telling it what to show, through
// the product's pseudo-protocol: a "pelorin://" URL in the store's "--pseudo-protocol" option, or,
// for HandProtocolToStore when the store already runs, in IPC message 10003.
//
// The URL builders are pure; the operations read GlobalConfig (Init()-ed) and ProductPaths, start
// the store without waiting and report nothing. Any thread may call them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace market {

inline constexpr int32_t kMsgStoreProtocol = 10003;
inline constexpr char kStoreExe[] = "PelorinStore.exe";
// The installer's source code for the store ("--from").
inline constexpr char kStoreFromInstaller[] = "1002";

// Every byte that is not an ASCII letter or digit or one of "-._~" as "%XX" (upper-case hex).
std::string PercentEncode(std::string_view text);

// The member `key` of the install configuration text as compact JSON text; "" when the text is
// empty, is not a JSON object or lacks the member.
std::string ConfigMemberJson(const std::string& config_text, std::string_view key);
// The text member "apk_channel" of the configuration's "extra_info" object; "" otherwise.
std::string ApkChannel(const std::string& config_text);

// The three URLs. `channel` is written as its low 32 bits in decimal. Only "report_info" and
// "extra_info" are percent-encoded; the other values go in as they are.
std::string OpenStoreWindowUrl(uint64_t channel, const std::string& config_text,
                               int32_t pullup_type);
std::string InstallAndNoticeDownloaderUrl(uint64_t channel, const std::string& package,
                                          int32_t game_type, const std::string& apk_channel);
std::string CallAppAutoAdaptiveEnvUrl(uint64_t channel, const std::string& app_id, int32_t app_type,
                                      const std::string& config_text, bool silent,
                                      int32_t app_pullup_type);

// The store's options: "from" "1002", "pseudo-protocol" `url`, and "silent" "" when `silent`.
std::map<std::string, std::string> StoreOptions(const std::string& url, bool silent);
// Starts the installed store (ComponentVersionDir(1)) with `options`; the result is not checked.
void StartStore(const std::map<std::string, std::string>& options);
// When a "PelorinStore.exe" runs on the machine, sends it `url` as message 10003 in the Global
// namespace and answers true; otherwise sends nothing and answers false.
bool SendToRunningStore(const std::string& url);

// Start the store with the URL of each operation and "silent" "".
void OpenStoreWindow();
void InstallAndNoticeDownloader(uint64_t channel, const std::string& package, int32_t game_type,
                                const std::string& apk_channel);
void CallAppAutoAdaptiveEnv(bool silent);

// pullup_type 0: logs "NotifyMarketLaunch canceled.PullupType::kNone" and starts nothing;
// otherwise OpenStoreWindow.
void DirectlyLaunchMarket();
// CallAppAutoAdaptiveEnv for the configured app, silent when pullup_type is 2 or install_priority
// is 1.
void LaunchAppInStore();
// Over IPC to a running store; otherwise starts it with the URL, and "silent" unless pullup_type
// is 1.
void HandProtocolToStore(const std::string& url);

}  // namespace market
