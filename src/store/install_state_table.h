#pragma once

// "install_states.db": the latest install progress of each package, shared by the product's
// processes (the installer writes the rows of the apps that wait for it; the store writes its
// own). A row holds the whole record as JSON text, keyed by package name.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite_database.h"

// One package's install progress; also the data of the progress broadcast message.
struct AppInstallState {
  std::string pkgname;  // the row key
  std::string actual_pkgname;
  std::string percent;  // decimal text, "" when unknown
  std::string status;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> game_type = 0;
  std::optional<bool> installing_market = false;
  std::optional<std::string> source;
  std::optional<int32_t> code;
};

// Members in the record's order: "pkgname", "actualPkgname", "percent", "status",
// "completedLength", "totalLength", "downloadSpeed", "engineProgress", then the optional ones
// that hold a value ("engine_name", "gameType", "installing_market", "source", "code").
nlohmann::ordered_json ToJson(const AppInstallState& state);
// Takes every member found with a fitting kind ("engineProgress" as a boolean or an integer);
// the others keep the defaults of a new record. False when `json` is not an object.
bool FromJson(const nlohmann::ordered_json& json, AppInstallState* state);

class InstallStateTable : public SqliteDatabase {
 public:
  static constexpr const char* kCreateSql =
      "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "package_name varchar(256) unique,install_state TEXT)";

  // "install_states.db" in ProductPaths::DbDir(). Needs ProductPaths initialised.
  InstallStateTable();
  explicit InstallStateTable(std::string path);

  // Replaces the row of state.pkgname with the record's compact JSON. False when the database is
  // not open or the write failed.
  bool Save(const AppInstallState& state);
  // Every stored record in row order; rows whose text is not a JSON object are skipped.
  std::vector<AppInstallState> LoadAll();
};
