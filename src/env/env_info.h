#pragma once

// The machine description that the catalog, self-update and app-detail requests send.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace env {

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int64_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 1;
  int32_t is_open_market = 0;
  int32_t vt_state = -1;
  int32_t hyperv_state = -1;
  std::string pbox_version;
  std::string pelorin_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string tovik;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
};

// Every member, numbers as JSON integers.
nlohmann::json ToJson(const EnvInfo& info);

// Builds descriptions. The facts that do not change during a run (threads, memory, architecture,
// processor, graphics, device identifier, locale, system version, general drive's free space) are
// collected once per builder; the registry values and the store-process test are read on every
// build. The graphics facts wait for the graphics probe (or run it when nobody has). Thread-safe.
class MachineProbe;
class GraphicInfoDetector;

class EnvInfoBuilder {
 public:
  static EnvInfoBuilder& Instance();  // over the process-wide probes

  EnvInfoBuilder(MachineProbe& probe, GraphicInfoDetector& graphics)
      : probe_(probe), graphics_(graphics) {}

  EnvInfo Build();

 private:
  MachineProbe& probe_;
  GraphicInfoDetector& graphics_;
  std::once_flag once_;
  EnvInfo fixed_;  // the once-collected members, written under once_
};

// The process-wide builder's description. ProductPaths must be initialised.
inline EnvInfo BuildEnvInfo() { return EnvInfoBuilder::Instance().Build(); }

}  // namespace env
