#pragma once

// One analytics request: the event, its final parameter map, the encoded frame and the retry
// bookkeeping. Requests are shared: the transport manager, its workers and the queue each hold a
// reference. Fields other than the content are handed between threads only through the transport
// manager's locked lists, so they need no lock of their own.

#include <cstdint>
#include <memory>
#include <string>

#include "report/tag_codec.h"

namespace lumora {

class LumoraUploader;

struct LumoraRequest {
  int64_t id = 0;          // row id in the queue; 0 until stored
  int64_t event_time = 0;  // ms since 1970 UTC
  uint32_t report_count = 0;
  int32_t priority = 0;
  std::string event_code;
  std::string content;  // the encoded frame; empty: the request is invalid
  StringMap params;
  std::shared_ptr<LumoraUploader> uploader;
};

using RequestPtr = std::shared_ptr<LumoraRequest>;

// Builds a request, chooses its uploader from the SDK's upload channel and encodes its content
// (up to three attempts; the content stays empty when all fail). Any thread.
RequestPtr MakeLumoraRequest(const std::string& event_code, StringMap params);
// Encodes `request` again from its current parameters (up to three attempts); false leaves the
// content empty.
bool EncodeRequest(LumoraRequest& request);

// Milliseconds since 1970 UTC.
int64_t NowUnixMs();

}  // namespace lumora
