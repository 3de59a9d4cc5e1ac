#include "report/lumora_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "identity/device_id.h"
#include "platform/current_machine.h"
#include "platform/text.h"
#include "report/crypto.h"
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
  if (platform::HasCurrent())
    env = platform::Current().EnvironmentVariable("PELORIN_ANALYTICS_HOST");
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

namespace {

// Random bytes for log ids, drawn from the process's generator 1 KiB at a time and handed out 16
// at a time by the thread that drew them. Each call into the generator has a fixed cost (locks,
// reseed and fork checks) about sixty times that of producing 16 more bytes, and a log id is made
// for every event on the reporting thread. The bytes are the generator's own output, only taken
// in larger draws; none is handed out twice. (A process that forks keeps its parent's unused
// bytes; the installer's children start another program at once and never report.)
class LogIdBytes {
 public:
  bool Take(uint8_t out[16]) {
    if (next_ == sizeof pool_) {
      if (RAND_bytes(pool_, sizeof pool_) != 1) return false;
      next_ = 0;
    }
    std::memcpy(out, pool_ + next_, 16);
    std::memset(pool_ + next_, 0, 16);
    next_ += 16;
    return true;
  }

 private:
  uint8_t pool_[1024] = {};
  size_t next_ = sizeof pool_;
};

}  // namespace

std::string NewLogId() {
  thread_local LogIdBytes source;
  uint8_t b[16];
  if (!source.Take(b)) return {};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string text = platform::HexEncode(b, sizeof b, platform::HexCase::kUpper);
  for (size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

namespace {

RequestPtr NewRequest(const std::string& event_code, StringMap params) {
  auto request = std::make_shared<LumoraRequest>();
  request->event_code = event_code;
  request->params = std::move(params);
  if (g_config.upload_channel == 1) {
    request->uploader = std::make_shared<TcpUploader>();
  } else {
    request->uploader = std::make_shared<HttpUploader>();
  }
  return request;
}

}  // namespace

RequestPtr MakeLumoraRequest(const std::string& event_code, StringMap params) {
  RequestPtr request = NewRequest(event_code, std::move(params));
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
  if (g_common.find("A3") == g_common.end()) g_common["A3"] = identity::DeviceIdentifier();
  LUMORA_LOG(Lumora::kInfo, "Live Debug Device Id: {}", g_common["A3"]);
}

void LumoraClient::SetVolatileParams(VolatileParams params) {
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  g_volatile = std::move(params);
}

StringMap LumoraClient::BuildParams(const std::string& event_code, const StringMap& params,
                                    int64_t now_ms) {
  // Later sources win on equal keys: the event's own, then the common ones, then the fixed
  // fields, then the lazily computed ones. Starting from a copy of the common map (a tree copy,
  // no key comparisons) and adding the event's own only where the common map has no such key
  // gives the same map for less work on the reporting thread.
  StringMap out = g_common;
  for (const auto& [key, value] : params) out.try_emplace(key, NormalizeUtf8(value));
  out.insert_or_assign("event_time", std::to_string(now_ms));
  out.insert_or_assign("event_code", event_code);
  out.insert_or_assign("seq", std::to_string(g_seq.fetch_add(1)));
  out.insert_or_assign("log_version", kLogVersion);
  out.insert_or_assign("log_id", NewLogId());
  out.insert_or_assign("report_count", "0");
  for (const auto& [key, compute] : g_volatile) out.insert_or_assign(key, compute());
  return out;
}

void LumoraClient::Report(const std::string& event_code, const StringMap& params) {
  const int64_t now = NowUnixMs();
  // The frame is made by the transport manager before the row is stored: compressing it is the
  // larger part of an event's cost, and the reporting thread is often one a user is waiting on.
  // The frame depends only on the parameters (which carry the event time) and the process's
  // session key, so it comes out the same on either thread.
  RequestPtr request = NewRequest(event_code, BuildParams(event_code, params, now));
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
