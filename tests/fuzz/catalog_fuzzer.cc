// The back-end's catalog answer ({"code":0,"data":{...}}), as the installer reads it after a
// request; and the same data as the configuration table caches it for a second run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tool/client_update_fetcher.h"

namespace {

bool SameComponents(const ClientUpdateInfo& a, const ClientUpdateInfo& b) {
  if (a.version != b.version || a.exp_id != b.exp_id || a.components.size() != b.components.size())
    return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    const data::Component& x = a.components[i];
    const data::Component& y = b.components[i];
    if (x.size != y.size || x.type != y.type || x.name != y.name || x.url != y.url ||
        x.md5 != y.md5 || x.version != y.version)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  nlohmann::json answer = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  // The request path reads the answer's "data"; the cache holds that object on its own.
  const nlohmann::json& catalog =
      answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  ClientUpdateInfo info;
  try {
    info = ParseClientUpdateData(catalog);
  } catch (const std::exception&) {
    return 0;
  }
  for (int engine = 0; engine <= 2; ++engine) {
    for (bool full : {false, true}) {
      if (SelectComponents(info.components, full, engine, 4).size() > info.components.size())
        std::abort();
    }
  }
  // What the cache stores must read back as the same catalog.
  ClientUpdateInfo cached;
  try {
    cached = ParseClientUpdateData(ToJson(info));
  } catch (const std::exception&) {
    std::abort();
  }
  if (!SameComponents(info, cached)) std::abort();
  return 0;
}
