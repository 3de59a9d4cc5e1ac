// The back-end's downloader policy answer ({"msg":"SUCCESS","data":{...}}), which decides whether
// a downloaded installer is started: any text either fails as an exception or gives a policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "tool/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    std::optional<self_update::DownloaderPolicy> policy = self_update::ParsePolicyAnswer(body);
    // A policy is only read from an answer whose "msg" is exactly "SUCCESS".
    if (policy && body.find("SUCCESS") == std::string::npos) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
