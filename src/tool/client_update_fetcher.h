#pragma once

// The component catalog: which components make up the product for this machine and channel, as
// the back-end answers it, and the rules that pick the ones an install downloads. When a host
// application's SDK drives the install in two runs, the catalog of the first run is kept in the
// configuration table and reused by the second.
//
// Runs on the pipeline's thread. Needs ProductPaths and GlobalConfig initialised.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/component_type.h"

namespace data {

// One catalog entry; `name` is also the archive's file name without ".7z".
struct Component {
  int64_t size = 0;
  ComponentType type = ComponentType::Other;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

}  // namespace data

struct ClientUpdateInfo {
  std::string version;                      // the product main version
  std::optional<std::string> exp_id;        // experiment id, when the back-end sent one
  std::vector<data::Component> components;  // in the order received
  bool ok = false;                          // holds a valid answer
};

// The catalog's JSON as the cache stores it: "version", "exp_id" (only when present) and
// "components" with the keys of data::Component.
nlohmann::json ToJson(const ClientUpdateInfo& info);

// Reads "version" (text), "exp_id" (text, optional) and "components" (array of objects with
// integer "size" and "type" and text "name", "url", "md5", "version") from `data`. Throws
// std::runtime_error naming the first missing or mistyped member. Does not set `ok`.
ClientUpdateInfo ParseClientUpdateData(const nlohmann::json& data);

// The request body: "guid", "scene" 2, "supply_channel" (low 32 bits of the channel), "oem_type"
// 0 and "env_info".
nlohmann::json BuildClientUpdateRequest();

// One catalog request to "/v3/pcqrv_client_update" on the back-end (the test host in api debug
// mode): libcurl first, the second transport when that fails. Sets GlobalConfig's result_code (1
// for a transport failure, 6 for an unusable answer) and detail codes as it goes; a success on the
// second transport clears result_code and detail codes 0 and 1.
ClientUpdateInfo RequestClientUpdateInfo();

// The catalog for this run: with an SDK product, the cached catalog of the channel when there is
// one; otherwise a request, whose good answer is cached when an SDK product is set.
ClientUpdateInfo GetClientUpdateInfo();

// The cache of the configuration table for `channel`.
std::optional<ClientUpdateInfo> LoadCachedClientUpdateInfo(int64_t channel);
void SaveCachedClientUpdateInfo(int64_t channel, const ClientUpdateInfo& info);
void DeleteCachedClientUpdateInfo(int64_t channel);

// The components an install takes, in their order. With `full_install` all of them; otherwise
// only Pelorin, PlexaRuntime when `engine_type` is 2 or `client_type` is 4, and PelorinBox and
// Image when `engine_type` is 1.
std::vector<data::Component> SelectComponents(const std::vector<data::Component>& components,
                                              bool full_install, int32_t engine_type,
                                              int32_t client_type);

// Sum of the components' sizes (the total download size for progress). The components must have
// passed FindUnusableComponent, which keeps the sum within 64 bits.
int64_t TotalSize(const std::vector<data::Component>& components);

// Why one entry cannot be used, or "" when it can. The name becomes a file and directory name on
// the user's disk, so it must be a plain Windows file name: not empty, no path separator, drive
// or stream colon, control character or character Windows refuses in names, not "." or "..", no
// trailing dot or space (Windows drops them, so two names would meet), and no device name such as
// CON, NUL, COM1 or LPT1 (with or without an extension). Also: a size below 0, a type outside
// ComponentType, an md5 that is not 32 hexadecimal digits, a URL that is not http or https.
std::string ComponentProblem(const data::Component& component);

// The first entry that cannot be used, as one line naming it by position and name, or nullopt when
// every entry is usable, no two names are the same without regard to case and the sizes add up
// within 64 bits.
std::optional<std::string> FindUnusableComponent(const std::vector<data::Component>& components);
