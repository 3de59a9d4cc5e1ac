#pragma once

// The analytics SDK's front: LumoraClient takes an event (code and parameters), completes it with
// the common parameters, the lazily computed parameters and the bookkeeping fields, encodes it
// and hands it to the transport manager, which stores and uploads it. Nothing here waits for the
// network and nothing reports failure to the caller; failures go to the SDK's own log.
//
// Lifecycle: InitSDK once, then set_common_params once, then SetVolatileParams once, all before
// the first Report; the maps are read without locks afterwards. Report may be called from any
// thread, concurrently.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "report/tag_codec.h"

namespace lumora {

inline constexpr char kAppKey[] = "7QK2RVNA9XJ4HPTW";
inline constexpr char kDebugAppKey[] = "VERBOSEAPPK73925";
inline constexpr char kLogVersion[] = "1.1.2.1";

struct LumoraConfig {
  std::string app_key;
  int32_t upload_channel = 1;  // 1: TcpUploader; anything else: HttpUploader
  bool debug = false;          // the debug app key and the SDK log file
  std::string db_dir;          // Windows form
  int32_t use_storage = 1;
  int32_t stop_wait_ms = 1000;
  // Beyond the installer's fixed settings: how often due rows are loaded from the queue, and
  // the SDK log file (empty: beside the executable). Tools and tests change them.
  int32_t load_interval_ms = 5000;
  std::string log_path;
};

// A lazily computed parameter: run for every event, in key order; must not throw and must be
// safe on several threads at once.
using VolatileParams = std::vector<std::pair<std::string, std::function<std::string()>>>;

// The analytics endpoint: PELORIN_ANALYTICS_HOST as "host:port" (a bare host means port 8081),
// else the build's default.
std::pair<std::string, uint16_t> AnalyticsEndpoint();

class LumoraClient {
 public:
  // Stores the settings (the debug key replaces the app key in debug mode; without debug mode the
  // SDK log is off for the process) and starts the transport manager, which has opened the queue
  // when this returns.
  static void InitSDK(const LumoraConfig& config);
  // Copies the map (values UTF-8-normalised) into the common parameters; adds "A3" = the device
  // identifier when missing.
  static void set_common_params(const StringMap& params);
  static void SetVolatileParams(VolatileParams params);
  // Builds one event and hands it to the transport manager, which encodes and stores it.
  // Returns at once.
  static void Report(const std::string& event_code, const StringMap& params);

  // The settings in force (after InitSDK).
  static const LumoraConfig& config();
  // The final parameter map Report would build now (exposed for tests).
  static StringMap BuildParams(const std::string& event_code, const StringMap& params,
                               int64_t now_ms);
};

// A value that is well-formed UTF-8 as it is; else converted from the machine's ANSI code page;
// else "Invalid UTF-8 String".
std::string NormalizeUtf8(const std::string& value);

// A fresh GUID as 36 upper-case characters ("%08lX-%04hX-…"); empty when the random source fails.
std::string NewLogId();

// The installer's entry point for every event: the first reports run on detached threads (the
// lazily computed parameters may still be probing), later ones on the caller's thread. Never
// blocks on the network, never reports failure.
void ReportEvent(const std::string& event_code, const StringMap& params);

}  // namespace lumora
