/*
 * Fetches the component catalog from the back-end, turns its JSON into ClientUpdateInfo and checks
 * every entry before anything uses it. RequestClientUpdateInfo posts BuildClientUpdateRequest's
 * body over libcurl and then the second transport, parses the answer with ParseClientUpdateData
 * and refuses it through FindUnusableComponent, recording each outcome in GlobalConfig.
 * GetClientUpdateInfo puts the OEM table's cache in front of that request for SDK-driven runs,
 * storing ToJson's form and reading it back through the same parse and checks. SelectComponents
 * and TotalSize then work on a catalog that has passed those checks.
 */
#include "tool/client_update_fetcher.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string_view>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "env/env_info.h"
#include "identity/device_id.h"
#include "net/api_host.h"
#include "net/http_request.h"
#include "net/url.h"
#include "net/win_http_client.h"
#include "platform/registry_name.h"
#include "platform/text.h"
#include "store/oem_table.h"

namespace {

// The path only; net::ApiUrl supplies the host, chosen by ProductPaths' api debug mode.
constexpr char kClientUpdatePath[] = "/v3/pcqrv_client_update";

// Each accessor throws std::runtime_error with a dotted path built from `where` and `key`, such as
// "component.size is missing"; callers catch std::exception, so one bad member refuses the whole
// catalog. The object check comes first so that a number or array entry is reported as not an
// object rather than as lacking the key.
const nlohmann::json& Member(const nlohmann::json& object, const char* key, const char* where) {
  if (!object.is_object()) throw std::runtime_error(fmt::format("{} is not an object", where));
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(fmt::format("{}.{} is missing", where, key));
  return *it;
}

std::string Text(const nlohmann::json& object, const char* key, const char* where) {
  const nlohmann::json& value = Member(object, key, where);
  if (!value.is_string()) throw std::runtime_error(fmt::format("{}.{} is not a text", where, key));
  return value.get<std::string>();
}

// Unsigned JSON numbers above INT64_MAX are refused instead of wrapping: 18446744073709551615
// would read as -1 through get<int64_t>. A float such as 3.0 fails is_number_integer and is
// refused too.
int64_t Integer(const nlohmann::json& object, const char* key, const char* where) {
  const nlohmann::json& value = Member(object, key, where);
  if (!value.is_number_integer()) {
    throw std::runtime_error(fmt::format("{}.{} is not an integer", where, key));
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
    throw std::runtime_error(fmt::format("{}.{} is out of range", where, key));
  }
  return value.get<int64_t>();
}

// Compares the part before the first dot, lower-cased and stripped of trailing spaces: "Con .txt"
// gives base "con" and is a device, "lpt7.zip" is one too, while "COM10" has a five-letter base
// and is not.
bool IsDeviceName(std::string_view name) {
  // Windows opens the device for the base name whatever extension follows it ("NUL.7z").
  std::string base = platform::ToLowerAscii(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"}) {
    if (base == device) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
         base[3] >= '0' && base[3] <= '9';
}

// Returns the first rule a name breaks, as a phrase FindUnusableComponent puts after the name, or
// "" when it breaks none; the checks run in order, so "CON." is reported for its trailing dot, not
// as a device.
std::string NameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name is a relative directory";
  // Bytes are read unsigned so that UTF-8 bytes of 0x80 and above pass; only C0 controls and DEL
  // are refused here.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "the name holds a control character";
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return "the name holds a path or reserved character";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "the name ends in a dot or a space";
  if (IsDeviceName(name)) return "the name is a device name";
  return "";
}

}  // namespace

// Writes the keys ParseClientUpdateData reads, with the type as its int32 value, so a cached
// catalog parses back to the same entries; `ok` is not stored, the loader sets it after its own
// checks.
nlohmann::json ToJson(const ClientUpdateInfo& info) {
  nlohmann::json json = {{"version", info.version}, {"components", nlohmann::json::array()}};
  if (info.exp_id) json["exp_id"] = *info.exp_id;
  for (const data::Component& c : info.components) {
    json["components"].push_back({{"size", c.size},
                                  {"type", static_cast<int32_t>(c.type)},
                                  {"name", c.name},
                                  {"url", c.url},
                                  {"md5", c.md5},
                                  {"version", c.version}});
  }
  return json;
}

ClientUpdateInfo ParseClientUpdateData(const nlohmann::json& data) {
  ClientUpdateInfo info;
  info.version = Text(data, "version", "data");
  // exp_id may be absent, but when present it must be text; a null or a number throws like a
  // missing required member.
  if (data.contains("exp_id")) info.exp_id = Text(data, "exp_id", "data");
  const nlohmann::json& components = Member(data, "components", "data");
  if (!components.is_array()) throw std::runtime_error("data.components is not an array");
  for (const nlohmann::json& entry : components) {
    data::Component c;
    c.size = Integer(entry, "size", "component");
    // Range-checked as int32 before the cast; a value inside that range but outside ComponentType
    // is kept here and refused later by ComponentProblem.
    int64_t type = Integer(entry, "type", "component");
    if (type < INT32_MIN || type > INT32_MAX) {
      throw std::runtime_error("component.type is out of range");
    }
    c.type = static_cast<ComponentType>(type);
    c.name = Text(entry, "name", "component");
    c.url = Text(entry, "url", "component");
    c.md5 = Text(entry, "md5", "component");
    c.version = Text(entry, "version", "component");
    info.components.push_back(std::move(c));
  }
  return info;
}

// Device id, channel and environment are read afresh on each call; the channel is cast to
// uint32_t, so only its low 32 bits are sent.
nlohmann::json BuildClientUpdateRequest() {
  return nlohmann::json{
      {"guid", identity::DeviceIdentifier()},
      {"scene", 2},
      {"supply_channel", static_cast<uint32_t>(GlobalConfig::Instance().channel_id)},
      {"oem_type", 0},
      {"env_info", env::ToJson(env::BuildEnvInfo())},
  };
}

// Every failure path returns a ClientUpdateInfo with ok false and leaves the reason in
// GlobalConfig; only an answer whose code is 0, whose data parses and whose components are
// non-empty and all usable comes back with ok true.
ClientUpdateInfo RequestClientUpdateInfo() {
  GlobalConfig& config = GlobalConfig::Instance();
  ClientUpdateInfo info;
  std::string url = net::ApiUrl(kClientUpdatePath, ProductPaths::Instance().IsApiDebugMode());
  std::string body = BuildClientUpdateRequest().dump();

  // On a first failure the record holds the first transport's two codes; if the second transport
  // also fails, the record is replaced by one holding both pairs, first transport first.
  net::HttpResult result = net::HttpPostJson(url, body);
  if (!result.OkWithBody()) {
    config.RecordResult(ResultCode::kCatalogRequestFailed, {result.http_code, result.error_code});
    LOG("curl post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
    // Kept because `result` is overwritten by the second attempt and the final record needs both.
    const net::HttpResult first = result;
    result = net::WinHttpPost(url, body, "");
    if (!result.OkWithBody()) {
      config.RecordResult(ResultCode::kCatalogRequestFailed,
                          {first.http_code, first.error_code, result.http_code, result.error_code});
      LOG("winhttp post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
      return info;
    }
    // The second transport answered: no failure is left behind.
    config.RecordResult(ResultCode::kInstalled, {0, 0});
  }

  try {
    // parse throws on malformed text; the catch below turns that, and every throw from
    // ParseClientUpdateData, into kBadCatalog.
    nlohmann::json answer = nlohmann::json::parse(result.body);
    // "code" is read only from an object that contains it, so the non-const operator[] never
    // inserts a member; a missing, non-integer or non-zero code counts as an unusable answer.
    const nlohmann::json* code =
        answer.is_object() && answer.contains("code") ? &answer["code"] : nullptr;
    if (code == nullptr || !code->is_number_integer() || code->get<int64_t>() != 0) {
      config.RecordResult(ResultCode::kBadCatalog);
      return info;
    }
    info = ParseClientUpdateData(Member(answer, "data", "answer"));
  } catch (const std::exception& e) {
    config.RecordResult(ResultCode::kBadCatalog);
    LOG("json parse fail, {}", e.what());
    // A fresh ClientUpdateInfo rather than `info`, so a partly filled catalog never leaks out with
    // a version or components set.
    return ClientUpdateInfo();
  }
  // An answer with no components is refused the same way as a malformed one.
  if (info.components.empty()) {
    config.RecordResult(ResultCode::kBadCatalog);
    return ClientUpdateInfo();
  }
  // Entry names become file names and URLs are fetched: one bad entry spoils the catalog.
  if (std::optional<std::string> problem = FindUnusableComponent(info.components)) {
    config.RecordResult(ResultCode::kBadCatalog);
    LOG("unusable catalog, {}", *problem);
    return ClientUpdateInfo();
  }
  info.ok = true;
  return info;
}

// A missing, unparsable or unusable cache entry yields nullopt, and GetClientUpdateInfo then makes
// a request; the entry itself is left in the table.
std::optional<ClientUpdateInfo> LoadCachedClientUpdateInfo(int64_t channel) {
  oem::OemTable table;
  std::optional<nlohmann::json> cached = table.LoadClientUpdateInfo(channel);
  if (!cached) return std::nullopt;
  try {
    ClientUpdateInfo info = ParseClientUpdateData(*cached);
    if (std::optional<std::string> problem = FindUnusableComponent(info.components)) {
      throw std::runtime_error(*problem);
    }
    info.ok = true;
    return info;
  } catch (const std::exception& e) {
    LOG("cached client update info unusable, {}", e.what());
    return std::nullopt;
  }
}

void SaveCachedClientUpdateInfo(int64_t channel, const ClientUpdateInfo& info) {
  oem::OemTable table;
  table.SaveClientUpdateInfo(channel, ToJson(info));
}

void DeleteCachedClientUpdateInfo(int64_t channel) {
  oem::OemTable table;
  table.DeleteClientUpdateInfo(channel);
}

// For an SDK product a cached catalog wins over the network, and a fresh answer is stored only
// when ok, so a failed request adds or replaces nothing. Without an SDK product the cache is
// neither read nor written.
ClientUpdateInfo GetClientUpdateInfo() {
  GlobalConfig& config = GlobalConfig::Instance();
  int64_t channel = static_cast<int64_t>(config.channel_id);
  bool sdk = !config.sdk_product.empty();
  if (sdk) {
    if (std::optional<ClientUpdateInfo> cached = LoadCachedClientUpdateInfo(channel)) {
      return *cached;
    }
  }
  ClientUpdateInfo info = RequestClientUpdateInfo();
  if (sdk && info.ok) SaveCachedClientUpdateInfo(channel, info);
  return info;
}

// Keeps the input order. Example: full_install false, engine_type 1, client_type 4, and a catalog
// of Pelorin, PlexaRuntime, Image and Other select Pelorin, PlexaRuntime (client_type 4) and Image
// (engine_type 1); Other falls to the default case and is dropped.
std::vector<data::Component> SelectComponents(const std::vector<data::Component>& components,
                                              bool full_install, int32_t engine_type,
                                              int32_t client_type) {
  // A full install takes every entry, types the switch does not name included.
  if (full_install) return components;
  std::vector<data::Component> selected;
  for (const data::Component& c : components) {
    bool keep = false;
    switch (c.type) {
      case ComponentType::Pelorin:
        keep = true;
        break;
      case ComponentType::PlexaRuntime:
        keep = engine_type == 2 || client_type == 4;
        break;
      case ComponentType::PelorinBox:
      case ComponentType::Image:
        keep = engine_type == 1;
        break;
      default:
        break;
    }
    if (keep) selected.push_back(c);
  }
  return selected;
}

// Checks run from name to URL and the first failure is returned; an empty ComponentTypeName counts
// as an unknown type.
std::string ComponentProblem(const data::Component& c) {
  if (std::string problem = NameProblem(c.name); !problem.empty()) return problem;
  if (c.size < 0) return "the size is negative";
  if (ComponentTypeName(c.type)[0] == '\0') return "the type is unknown";
  // Either letter case is accepted, but exactly 32 characters are required.
  if (c.md5.size() != 32 ||
      c.md5.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "the md5 is not 32 hexadecimal digits";
  }
  if (!net::CrackUrl(c.url)) return "the url is not an http or https url";
  return "";
}

// Walks the entries once with a running total and the set of folded names; an entry's own problems
// come first, then the overflow check, then the repeat check, so the message names the first rule
// broken by the earliest bad entry.
std::optional<std::string> FindUnusableComponent(const std::vector<data::Component>& components) {
  int64_t total = 0;
  // Names meet as Windows file names do, without regard to case: a second "pelorin" would be
  // downloaded over and extracted into the first one's archive and directory.
  std::set<std::string> names;
  for (size_t i = 0; i < components.size(); ++i) {
    const data::Component& c = components[i];
    std::string problem = ComponentProblem(c);
    // Written as c.size > INT64_MAX - total so the test itself cannot overflow; sizes are
    // non-negative here because ComponentProblem passed.
    if (problem.empty() && c.size > INT64_MAX - total) problem = "the total size overflows";
    // A name enters the set only when it has no other problem; folded by FoldRegistryName,
    // "Pelorin" after "pelorin" is reported as a repeat.
    if (problem.empty() && !names.insert(platform::FoldRegistryName(c.name)).second) {
      problem = "the name repeats an earlier one";
    }
    if (!problem.empty()) {
      // The name came from outside: escaped, so that a NUL or a line break cannot hide the rest.
      return fmt::format("component {} {}: {}", i,
                         nlohmann::json(c.name).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace),
                         problem);
    }
    // Only entries that passed every check reach the total, which is what lets TotalSize add the
    // same sizes unchecked.
    total += c.size;
  }
  return std::nullopt;
}

// Adds without an overflow check, relying on the components having passed FindUnusableComponent.
int64_t TotalSize(const std::vector<data::Component>& components) {
  int64_t total = 0;
  for (const data::Component& c : components) total += c.size;
  return total;
}
