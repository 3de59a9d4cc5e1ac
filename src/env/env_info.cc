/*
 * Assembles the machine description sent with requests and turns it into JSON. Build collects the
 * slow facts that do not change during a run once per builder, under a once flag. It copies them
 * into each result, then fills the fields that may change between calls from ProductPaths, the
 * registry, the process list and the machine probe.
 */
#include "env/env_info.h"

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/graphic_info_detector.h"
#include "env/host_facts.h"
#include "env/machine_probe.h"
#include "identity/device_id.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace env {
namespace {

std::string LocaleText(const platform::Machine& machine) {
  // Each missing part is replaced on its own: language "en" with no country gives
  // "en-DEFAULT_VALUE".
  auto [language, country] = machine.UserLocale();
  return (language.empty() ? std::string("DEFAULT_VALUE") : language) + "-" +
         (country.empty() ? std::string("DEFAULT_VALUE") : country);
}

bool IsStoreRunning(const platform::Machine& machine) {
  for (const platform::ProcessInfo& process : machine.Processes()) {
    if (platform::EqualsIgnoreCase(process.exe_name, "PelorinStore.exe")) return true;
  }
  return false;
}

}  // namespace

nlohmann::json ToJson(const EnvInfo& info) {
  return nlohmann::json{
      {"client_type", info.client_type},
      {"oem_type", info.oem_type},
      {"cpu_core_number", info.cpu_core_number},
      {"physical_memory", info.physical_memory},
      {"is_auto_pre_download", info.is_auto_pre_download},
      {"is_open_market", info.is_open_market},
      {"vt_state", info.vt_state},
      {"hyperv_state", info.hyperv_state},
      {"pbox_version", info.pbox_version},
      {"pelorin_version", info.pelorin_version},
      {"architecture", info.architecture},
      {"cpu_vendor", info.cpu_vendor},
      {"cpu_model", info.cpu_model},
      {"graphics_model", info.graphics_model},
      {"graphics_vendor", info.graphics_vendor},
      {"guid", info.guid},
      {"image_version", info.image_version},
      {"locale", info.locale},
      {"login_openid", info.login_openid},
      {"login_type", info.login_type},
      {"main_version", info.main_version},
      {"media_channel", info.media_channel},
      {"tovik", info.tovik},
      {"region", info.region},
      {"system_version", info.system_version},
      {"max_disk_size", info.max_disk_size},
  };
}

EnvInfoBuilder& EnvInfoBuilder::Instance() {
  // Never deleted; it keeps references to the process-wide machine probe and graphics detector for
  // the rest of the process.
  static EnvInfoBuilder* instance =
      new EnvInfoBuilder(MachineProbe::Instance(), GraphicInfoDetector::Instance());
  return *instance;
}

EnvInfo EnvInfoBuilder::Build() {
  // A concurrent caller blocks until the first run finishes; if the lambda throws, the flag stays
  // unset and the next Build tries again.
  std::call_once(once_, [this] {
    platform::Machine& machine = platform::Current();
    MachineProbe& probe = probe_;
    fixed_.cpu_core_number = static_cast<int32_t>(ReadCpuFacts(machine).threads);
    fixed_.physical_memory = PhysicalMemoryGib(ReadMemoryFacts(machine));
    fixed_.architecture = probe.GetArchitecture();
    CpuVendorInfo cpu = probe.GetCpuVendor();
    fixed_.cpu_vendor = CpuVendorName(cpu.vendor);
    fixed_.cpu_model = cpu.brand;
    GraphicInfoDetector& graphics = graphics_;
    // This may run the OpenGL probe on this thread, or wait for one already under way, so the
    // first Build can take as long as a probe.
    graphics.EnsureFetched();
    fixed_.graphics_model = graphics.renderer();
    fixed_.graphics_vendor = graphics.vendor_class();
    fixed_.guid = identity::DeviceIdentifier();
    fixed_.locale = LocaleText(machine);
    fixed_.system_version = probe.GetNtVersion();
    // The free space is measured once, so later builds report the first figure even if the drive
    // fills.
    fixed_.max_disk_size = probe.ChooseInstallDrive().free_bytes;
  });

  // Copied, so the fields set below change only this result, and fixed_ stays as collected.
  EnvInfo info = fixed_;
  const ProductPaths& paths = ProductPaths::Instance();
  info.client_type = paths.ClientType();
  auto pre_download =
      registry::ReadQword(platform::Hive::kCurrentUser, paths.SettingsKey(), "PreDownloadSwitch");
  // An absent value counts as switched on; a stored 64-bit value keeps only its low 32 bits.
  info.is_auto_pre_download = pre_download ? static_cast<int32_t>(*pre_download) : 1;
  info.is_open_market = IsStoreRunning(platform::Current()) ? 1 : 0;
  info.vt_state = probe_.GetVtState();
  info.hyperv_state = probe_.GetHyperVState();
  info.pbox_version = paths.Version(2);
  info.pelorin_version = paths.Version(1);
  info.image_version = paths.Version(3);
  info.main_version = paths.MainVersion();
  // The channel is a 32-bit number that may exceed 2^31; it is sent unsigned.
  info.media_channel = std::to_string(static_cast<uint32_t>(paths.ChannelId()));
  return info;
}

}  // namespace env
