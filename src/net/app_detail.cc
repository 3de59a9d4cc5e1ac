/*
 * Looks up an app's display record on the back-end and keeps each found record in a process-wide
 * map under a mutex. A call checks the map under the lock, then posts and parses with no lock
 * held. It stores the record under the lock again.
 */
#include "net/app_detail.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "env/env_info.h"
#include "net/api_host.h"
#include "net/http_request.h"

namespace net {
namespace {

constexpr char kAppDetailPath[] = "/pc_qrv_client/pcqrv_get_app_detail";

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, AppDetail>& Cache() {  // guarded by CacheMutex()
  // Allocated and never freed, so the map stays valid for callers during static destruction.
  static auto* cache = new std::map<std::string, AppDetail>();
  return *cache;
}

}  // namespace

AppDetail GetAppDetail(const std::string& pkg_name) {
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(pkg_name);
    // The record is copied out while the lock is still held.
    if (it != Cache().end()) return it->second;
  }
  try {
    nlohmann::json request = {{"pkg_name", pkg_name},
                              {"env_info", env::ToJson(env::BuildEnvInfo())}};
    // App details always come from the access host, also in api debug mode.
    HttpResult result = HttpPostJson(ApiUrl(kAppDetailPath, false), request.dump());
    // An HTTP status above 399, a libcurl error or an empty body gives an unfound record, and
    // nothing is cached.
    if (result.http_code > 399 || result.error_code != 0 || result.body.empty()) return {};

    nlohmann::json answer = nlohmann::json::parse(result.body);
    // parse and at() throw on bad JSON or a missing member; the catch below turns that into found
    // = false.
    const nlohmann::json& app = answer.at("data").at("apps").at(pkg_name);
    AppDetail detail;
    detail.pkg_name = app.at("pkg_name").get<std::string>();
    detail.app_name = app.at("app_name").get<std::string>();
    detail.icon = app.at("icon").get<std::string>();
    detail.downloader_icon = app.at("downloader_icon").get<std::string>();
    if (app.contains("developer")) detail.developer = app.at("developer").get<std::string>();
    detail.found = true;
    // Two threads that miss at the same time both send a request; the later write replaces the
    // earlier one.
    std::lock_guard<std::mutex> lock(CacheMutex());
    Cache()[pkg_name] = detail;
    return detail;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace net
