/*
 * Keeps one JSON text per package in SQLite and converts AppInstallState to and from that JSON.
 * Save serialises through ToJson and writes the text under the package name. LoadAll parses each
 * row back through FromJson. The readers are lenient: a member that is missing or of the wrong
 * kind keeps the record's default instead of failing, so rows written with fewer or different
 * members still load.
 */
#include "store/install_state_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/product_paths.h"

namespace {

using nlohmann::ordered_json;

// Only a JSON string is taken; a number such as 42 under the same key leaves *out as it was.
void TakeString(const ordered_json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) *out = it->get<std::string>();
}

void TakeString(const ordered_json& j, const char* key, std::optional<std::string>* out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) *out = it->get<std::string>();
}

void TakeInt(const ordered_json& j, const char* key, std::optional<int32_t>* out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    // Values outside int32 are dropped: 3000000000 keeps the default, so gameType stays 0 and code
    // stays empty.
    if (v >= INT32_MIN && v <= INT32_MAX) *out = static_cast<int32_t>(v);
  }
}

}  // namespace

ordered_json ToJson(const AppInstallState& s) {
  ordered_json j = ordered_json::object();
  j["pkgname"] = s.pkgname;
  j["actualPkgname"] = s.actual_pkgname;
  j["percent"] = s.percent;
  j["status"] = s.status;
  j["completedLength"] = s.completed_length;
  j["totalLength"] = s.total_length;
  j["downloadSpeed"] = s.download_speed;
  j["engineProgress"] = s.engine_progress;
  // game_type and installing_market start as 0 and false, not empty, so a default record still
  // writes "gameType" and "installing_market".
  if (s.engine_name) j["engine_name"] = *s.engine_name;
  if (s.game_type) j["gameType"] = *s.game_type;
  if (s.installing_market) j["installing_market"] = *s.installing_market;
  if (s.source) j["source"] = *s.source;
  if (s.code) j["code"] = *s.code;
  return j;
}

bool FromJson(const ordered_json& j, AppInstallState* s) {
  if (!j.is_object()) return false;
  // The record is built on its own and moved in only at the end, so *s is replaced whole.
  AppInstallState r;
  TakeString(j, "pkgname", &r.pkgname);
  TakeString(j, "actualPkgname", &r.actual_pkgname);
  TakeString(j, "percent", &r.percent);
  TakeString(j, "status", &r.status);
  TakeString(j, "completedLength", &r.completed_length);
  TakeString(j, "totalLength", &r.total_length);
  TakeString(j, "downloadSpeed", &r.download_speed);
  // A boolean is taken as is and an integer counts as true when non-zero, so 2 gives true; a
  // string such as "true" is ignored.
  if (auto it = j.find("engineProgress"); it != j.end()) {
    if (it->is_boolean()) r.engine_progress = it->get<bool>();
    if (it->is_number_integer()) r.engine_progress = it->get<int64_t>() != 0;
  }
  TakeString(j, "engine_name", &r.engine_name);
  TakeInt(j, "gameType", &r.game_type);
  if (auto it = j.find("installing_market"); it != j.end() && it->is_boolean()) {
    r.installing_market = it->get<bool>();
  }
  TakeString(j, "source", &r.source);
  TakeInt(j, "code", &r.code);
  *s = std::move(r);
  return true;
}

InstallStateTable::InstallStateTable()
    : InstallStateTable(ProductPaths::Instance().DbDir() + "\\install_states.db") {}

InstallStateTable::InstallStateTable(std::string path)
    : SqliteDatabase(std::move(path), kCreateSql) {}

bool InstallStateTable::Save(const AppInstallState& state) {
  if (!db_) return false;
  try {
    SQLite::Statement insert(
        *db_, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    insert.bind(1, state.pkgname);
    // Invalid UTF-8 in any string is replaced instead of thrown, so a bad byte cannot make Save
    // fail.
    insert.bind(2, ToJson(state).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    insert.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<AppInstallState> InstallStateTable::LoadAll() {
  std::vector<AppInstallState> states;
  if (!db_) return states;
  try {
    SQLite::Statement query(*db_, "SELECT * FROM install_states");
    while (query.executeStep()) {
      // With exceptions off, text that is not JSON parses to a discarded value; FromJson rejects
      // it as not an object, and the row is skipped.
      ordered_json j = ordered_json::parse(query.getColumn("install_state").getString(), nullptr,
                                           /*allow_exceptions=*/false);
      AppInstallState state;
      if (FromJson(j, &state)) states.push_back(std::move(state));
    }
  } catch (const std::exception&) {
  }
  return states;
}
