#include "report/lumora_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/current_machine.h"
#include "platform/text.h"
#include "report/crypto.h"
#include "report/device_id.h"
#include "report/lumora_logger.h"
#include "report/lumora_request.h"
#include "report/transport_mgr.h"
#include "report/wire_format.h"

#ifndef PELORIN_DEFAULT_ANALYTICS_HOST
#error "PELORIN_DEFAULT_ANALYTICS_HOST must be defined by the build"
#endif

namespace lumora {
namespace {

// Never destroyed: detached reporting threads (the first reports, "env_status") may still read
// them while the process exits.
LumoraConfig& g_config = *new LumoraConfig();        // written by InitSDK only
StringMap& g_common = *new StringMap();              // written by set_common_params only
VolatileParams& g_volatile = *new VolatileParams();  // written by SetVolatileParams only
std::atomic<int64_t> g_seq{0};
std::atomic<bool> g_first_report_done{false};

}  // namespace

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::pair<std::string, uint16_t> AnalyticsEndpoint() {
  std::optional<std::string> env;
  if (platform::HasCurrent()) env = platform::Current().EnvironmentVariable("PELORIN_ANALYTICS_HOST");
  std::string text = env && !env->empty() ? *env : PELORIN_DEFAULT_ANALYTICS_HOST;
  uint16_t port = 8081;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    int parsed = std::atoi(text.c_str() + colon + 1);
    if (parsed > 0 && parsed < 65536) port = static_cast<uint16_t>(parsed);
    text.resize(colon);
  }
  return {text, port};
}

std::string NormalizeUtf8(const std::string& value) {
  if (platform::IsWellFormedUtf8(value)) return value;
  std::string converted = platform::AnsiToUtf8(value, platform::Current().Facts().ansi_code_page);
  if (platform::IsWellFormedUtf8(converted)) return converted;
  return "Invalid UTF-8 String";
}

std::string NewLogId() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

RequestPtr MakeLumoraRequest(const std::string& event_code, StringMap params) {
  auto request = std::make_shared<LumoraRequest>();
  request->event_code = event_code;
  request->params = std::move(params);
  if (g_config.upload_channel == 1) {
    request->uploader = std::make_shared<TcpUploader>();
  } else {
    request->uploader = std::make_shared<HttpUploader>();
  }
  EncodeRequest(*request);
  return request;
}

bool EncodeRequest(LumoraRequest& request) {
  const SessionKey& key = ProcessSessionKey();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (EncodeRequestFrame(request.event_code, request.params, g_config.app_key, key, NowUnixMs(),
                           &request.content))
      return true;
  }
  request.content.clear();
  return false;
}

const LumoraConfig& LumoraClient::config() { return g_config; }

void LumoraClient::InitSDK(const LumoraConfig& config) {
  g_config = config;
  if (g_config.debug) g_config.app_key = kDebugAppKey;
  Lumora::Logger::Instance().Configure(g_config.debug, g_config.log_path);
  auto [host, port] = AnalyticsEndpoint();
  TransportOptions options;
  options.use_storage = g_config.use_storage != 0;
  options.db_dir = g_config.db_dir;
  options.app_key = g_config.app_key;
  options.stop_wait = std::chrono::milliseconds(g_config.stop_wait_ms);
  options.load_interval = std::chrono::milliseconds(g_config.load_interval_ms);
  options.host = host;
  options.port = port;
  TransportMgr::Instance().Init(options);
  LUMORA_LOG(Lumora::kInfo, "sdk init debug:{}, db path:{}", g_config.debug ? "true" : "false",
             g_config.db_dir);
}

void LumoraClient::set_common_params(const StringMap& params) {
  for (const auto& [key, value] : params) g_common[key] = NormalizeUtf8(value);
  if (g_common.find("A3") == g_common.end()) g_common["A3"] = report::DeviceIdentifier();
  LUMORA_LOG(Lumora::kInfo, "Live Debug Device Id: {}", g_common["A3"]);
}

void LumoraClient::SetVolatileParams(VolatileParams params) {
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  g_volatile = std::move(params);
}

StringMap LumoraClient::BuildParams(const std::string& event_code, const StringMap& params,
                                    int64_t now_ms) {
  StringMap out;
  for (const auto& [key, value] : params) out[key] = NormalizeUtf8(value);
  for (const auto& [key, value] : g_common) out[key] = value;
  out["event_time"] = std::to_string(now_ms);
  out["event_code"] = event_code;
  out["seq"] = std::to_string(g_seq.fetch_add(1));
  out["log_version"] = kLogVersion;
  out["log_id"] = NewLogId();
  out["report_count"] = "0";
  for (const auto& [key, compute] : g_volatile) out[key] = compute();
  return out;
}

void LumoraClient::Report(const std::string& event_code, const StringMap& params) {
  const int64_t now = NowUnixMs();
  RequestPtr request = MakeLumoraRequest(event_code, BuildParams(event_code, params, now));
  if (request->content.empty()) {
    LUMORA_LOG(Lumora::kError, "MakeLumoraRequest FAILED. event_code: {}", event_code);
    return;
  }
  request->priority = 0;
  request->event_time = now;
  TransportMgr::Instance().AddRequest(std::move(request));
}

void ReportEvent(const std::string& event_code, const StringMap& params) {
  if (g_first_report_done.load(std::memory_order_acquire)) {
    LumoraClient::Report(event_code, params);
    return;
  }
  std::thread([event_code, params] {
    LumoraClient::Report(event_code, params);
    g_first_report_done.store(true, std::memory_order_release);
  }).detach();
}

}  // namespace lumora
