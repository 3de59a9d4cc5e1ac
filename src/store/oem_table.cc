/*
 * Builds the OTable configuration store on ConfigTable and keeps per-channel client update
 * information in it as plain JSON text in the value column. It also records, once per process,
 * which known distribution partner installed the product, as a bit in a registry counter read from
 * and written to HKEY_LOCAL_MACHINE.
 */
#include "store/oem_table.h"

#include <fmt/format.h>

#include "common/product_paths.h"
#include "common/registry.h"
#include "identity/device_id.h"

namespace oem {

OemTable::OemTable()
    : OemTable(ProductPaths::Instance().DbDir() + "\\OTable.db", identity::DeviceIdentifier()) {}

OemTable::OemTable(std::string path, std::string key_text)
    : ConfigTable(std::move(path), std::move(key_text)) {}

std::string OemTable::ClientUpdateInfoKey(int64_t channel) {
  return fmt::format("oem.channel.client_update_info.{}", channel);
}

std::optional<nlohmann::json> OemTable::LoadClientUpdateInfo(int64_t channel) {
  config_table::ConfigRecord record = Get(ClientUpdateInfoKey(channel));
  if (!record.found) return std::nullopt;
  // Only value is parsed; these methods never touch json_data.
  nlohmann::json info = nlohmann::json::parse(record.value, nullptr, /*allow_exceptions=*/false);
  if (info.is_discarded()) return std::nullopt;
  return info;
}

void OemTable::SaveClientUpdateInfo(int64_t channel, const nlohmann::json& info) {
  config_table::ConfigRecord record;
  record.key = ClientUpdateInfoKey(channel);
  record.value = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The result of Set is discarded, so a failed write goes unreported.
  Set(record);
}

void OemTable::DeleteClientUpdateInfo(int64_t channel) { Delete(ClientUpdateInfoKey(channel)); }

uint64_t PartnerBit(std::string_view partner) {
  if (partner == "qrv") return 1;
  if (partner == "ploen") return 2;
  if (partner == "brenlo") return 4;
  if (partner == "redazo") return 8;
  return 0;
}

void PartnerRecorder::Record(std::string_view partner) {
  // exchange marks the recorder done before the name is checked, so a first call with an unknown
  // name (bit 0) still uses up the recorder.
  if (done_.exchange(true)) return;
  uint64_t bit = PartnerBit(partner);
  if (bit == 0) return;
  const std::string& key = ProductPaths::Instance().ProductKey();
  uint64_t counter =
      registry::ReadQword(platform::Hive::kLocalMachine, key, "OemCounter").value_or(0);
  // The counter is rewritten only when the bit is new: counter 5 with "ploen" (2) writes 7, while
  // "qrv" (1) leaves 5 untouched.
  if ((counter | bit) != counter) {
    registry::WriteNumber(platform::Hive::kLocalMachine, key, "OemCounter", counter | bit);
  }
}

void RecordOemPartner(std::string_view partner) {
  // A function-local static is initialised once, even when first calls happen at the same time.
  static PartnerRecorder recorder;
  recorder.Record(partner);
}

}  // namespace oem
