#pragma once

// "OTable.db": the configuration table of the product's per-user database directory, with the
// cached component catalog per channel and the record of distribution partners.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/config_table.h"

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  // "OTable.db" in ProductPaths::DbDir(), encryption keyed by the device identifier. Needs
  // ProductPaths initialised and a current machine.
  OemTable();
  OemTable(std::string path, std::string key_text);

  // "oem.channel.client_update_info.<channel>".
  static std::string ClientUpdateInfoKey(int64_t channel);

  // The cached client update information of `channel` ({"version", "exp_id", "components": [
  // {"size", "type", "name", "url", "md5", "version"}, ...]}), or nullopt when nothing is cached
  // or the cached text is not JSON.
  std::optional<nlohmann::json> LoadClientUpdateInfo(int64_t channel);
  // Replaces the cached information of `channel` (value = its JSON text, not encrypted).
  void SaveClientUpdateInfo(int64_t channel, const nlohmann::json& info);
  void DeleteClientUpdateInfo(int64_t channel);
};

// Records on "OemCounter" (REG_QWORD under the product key, HKEY_LOCAL_MACHINE) that a
// distribution partner has installed: "qrv" 1, "ploen" 2, "brenlo" 4, "redazo" 8. Only the first
// call on an object does any work; the counter is written only when its value changes.
class PartnerRecorder {
 public:
  void Record(std::string_view partner);

 private:
  std::atomic<bool> done_{false};
};

// The process-wide recorder: the first call in a process records, later calls do nothing.
void RecordOemPartner(std::string_view partner);

// The bit of a partner name, 0 for a name not in the table.
uint64_t PartnerBit(std::string_view partner);

}  // namespace oem
