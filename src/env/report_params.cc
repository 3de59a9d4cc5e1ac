/*
 * Builds the key-value parameters attached to analytics events. BuildCommonParams gathers a fixed
 * map from the current machine, the registry and the identity. InitVolatileParams returns named
 * callables that re-read registry values, product versions and cached graphics facts each time
 * they run. KeptOnceKnown caches a lookup once it yields a non-empty string, and SessionId gives
 * one random id per process.
 */
#include "env/report_params.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/graphic_info_detector.h"
#include "env/host_facts.h"
#include "env/machine_probe.h"
#include "identity/device_id.h"
#include "platform/current_machine.h"

namespace param {
namespace {

using platform::Hive;

std::string QwordText(Hive hive, const char* name) {
  auto value = registry::ReadQword(hive, ProductPaths::Instance().ProductKey(), name);
  // The stored QWORD's low 32 bits are read as a signed int, so 5 gives "5" and 0xFFFFFFFF gives
  // "-1"; a missing value gives an empty string.
  return value ? std::to_string(static_cast<int32_t>(static_cast<uint32_t>(*value)))
               : std::string();
}

std::string GuidText(const uint8_t* b) {
  // The sixteen bytes in their given order, as 8-4-4-4-12 groups of uppercase hex, 36 characters
  // in all.
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// A value looked up until it is known, then kept (guarded by its own mutex).
class KeptOnceKnown {
 public:
  explicit KeptOnceKnown(std::function<std::string()> lookup) : lookup_(std::move(lookup)) {}
  std::string Get() {
    std::lock_guard lock(mutex_);
    // An empty result is not kept, so the lookup runs again on the next Get; the mutex is held
    // across the lookup, so concurrent callers wait for one lookup instead of each running their
    // own.
    if (value_.empty()) value_ = lookup_();
    return value_;
  }

 private:
  std::function<std::string()> lookup_;
  std::mutex mutex_;  // guards value_
  std::string value_;
};

}  // namespace

int InstructionSetCode(bool avx, bool avx2, bool aes, bool movbe) {
  // Each flag owns one decimal digit, so AVX with AES gives 101 and all four flags give 1111.
  return (avx ? 1 : 0) + (avx2 ? 10 : 0) + (aes ? 100 : 0) + (movbe ? 1000 : 0);
}

int MachineInstructionSetCode(const platform::Machine& machine) {
  const env::CpuFacts cpu = env::ReadCpuFacts(machine);
  return InstructionSetCode(cpu.avx, cpu.avx2, cpu.aes, cpu.movbe);
}

std::string DpiText(const platform::ScreenFacts& screen) {
  // A non-positive axis, as in the zeroed facts of a failed query, gives "0.00"; otherwise the
  // result is dpi_x over dpi_y, so 96 and 96 give "1.00".
  if (screen.dpi_x <= 0 || screen.dpi_y <= 0) return "0.00";
  return fmt::format("{:.2f}", screen.dpi_x / screen.dpi_y);
}

std::string ResolutionText(const platform::ScreenFacts& screen) {
  return fmt::format("{}x{}", screen.width, screen.height);
}

const std::string& SessionId() {
  static const std::string* id = [] {  // never destroyed, like the other report state
    uint8_t b[16] = {};
    // On a failed draw the bytes are zeroed, so the id is still a well-formed 36-character string.
    if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
    return new std::string(GuidText(b));
  }();
  return *id;
}

std::map<std::string, std::string> BuildCommonParams() {
  platform::Machine& machine = platform::Current();
  const platform::MachineFacts& facts = machine.Facts();
  ProductPaths& paths = ProductPaths::Instance();
  std::map<std::string, std::string> p;
  p["architecture"] = env::GetArchitecture();
  p["biz_id"] = "Pelorin";
  p["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  const env::CpuFacts cpu = env::ReadCpuFacts(machine);
  // A reported thread count of 0 falls back to the standard library's count.
  p["logic_cpu_core_number"] =
      std::to_string(cpu.threads != 0 ? cpu.threads : std::thread::hardware_concurrency());
  platform::ScreenFacts screen;
  machine.QueryScreen(&screen);  // a failed query leaves the zeros that stand for no screen
  p["dpi"] = DpiText(screen);
  p["guid"] = identity::DeviceIdentifier();
  // The svid is written here as a side effect; the map carries only the identifier read above.
  identity::WriteSvid();
  auto [language, country] = machine.UserLocale();
  // Each missing half is replaced on its own: a language with no country gives, for example,
  // "en-DEFAULT_VALUE".
  p["locale"] = (language.empty() ? std::string("DEFAULT_VALUE") : language) + "-" +
                (country.empty() ? std::string("DEFAULT_VALUE") : country);
  p["system_type"] = "windows";
  if (auto nt = env::ReadNtVersion(facts)) {
    // Same form as NtVersionText: the build keeps only its low 16 bits.
    p["system_version"] = fmt::format("{}.{}.{}", nt->major, nt->minor, nt->build & 0xFFFF);
  } else {
    p["system_version"] = "";
  }
  p["physical_memory"] = std::to_string(env::PhysicalMemoryGib(env::ReadMemoryFacts(machine)));
  p["resolution"] = ResolutionText(screen);
  p["session_id"] = SessionId();
  p["install_source"] =
      registry::ReadText(Hive::kLocalMachine, paths.ProductKey(), "InstallSource", "");
  p["exp_id"] = registry::ReadText(Hive::kLocalMachine, paths.ProductKey(), "ExperimentId", "");
  env::CpuVendorInfo vendor = env::GetCpuVendor();
  p["cpu_vendor"] = env::CpuVendorName(vendor.vendor);
  p["cpu_model"] = vendor.brand;
  return p;
}

std::vector<std::pair<std::string, std::function<std::string()>>> InitVolatileParams() {
  // A factory that captures the component kind by value, so each callable asks ProductPaths for
  // the current version of that one kind every time it runs.
  auto version = [](int kind) { return [kind] { return ProductPaths::Instance().Version(kind); }; };
  // Turns a const member-function pointer of the detector into a callable that reads the
  // singleton's cached value on each call.
  auto graphics = [](std::string (env::GraphicInfoDetector::*reader)() const) {
    return [reader] { return (env::GraphicInfoDetector::Instance().*reader)(); };
  };
  // Held through shared_ptr because KeptOnceKnown contains a mutex and cannot be copied, while
  // std::function needs a copyable callable.
  auto media_channel = std::make_shared<KeptOnceKnown>(
      [] { return std::to_string(ProductPaths::Instance().ChannelId()); });
  auto t36 = std::make_shared<KeptOnceKnown>([] {
    const std::string& key = ProductPaths::Instance().ProductKey();
    std::string value = registry::ReadText(Hive::kLocalMachine, key, "T36", "");
    // The local-machine value wins; the current user's value is read only when that one is empty.
    return value.empty() ? registry::ReadText(Hive::kCurrentUser, key, "T36", "") : value;
  });
  // A function-local static: it is computed once per process on the first InitVolatileParams call
  // and reused by later calls and by every event.
  static const int instructions = [] { return MachineInstructionSetCode(platform::Current()); }();
  return {
      {"main_version", [] { return ProductPaths::Instance().MainVersion(); }},
      {"pbox_version", version(2)},
      {"applet_version", version(4)},
      {"pelorin_version", version(1)},
      {"image_version", version(3)},
      {"client_type",
       [] {
         std::string value = QwordText(Hive::kCurrentUser, "ClientType");
         // The opposite order to t36: here the current user's value wins over the local machine's.
         return value.empty() ? QwordText(Hive::kLocalMachine, "ClientType") : value;
       }},
      {"hyperv_enable", [] { return QwordText(Hive::kLocalMachine, "HyperVState"); }},
      {"vt_enable", [] { return QwordText(Hive::kLocalMachine, "VtState"); }},
      {"media_channel", [media_channel] { return media_channel->Get(); }},
      {"imei", [] { return std::string(); }},
      {"login_openid", [] { return std::string(); }},
      {"login_type", [] { return std::string(); }},
      {"region", [] { return std::string("CN"); }},
      {"graphics_type", graphics(&env::GraphicInfoDetector::renderer)},
      {"graphics_vendor", graphics(&env::GraphicInfoDetector::vendor_class)},
      {"opengl_version", graphics(&env::GraphicInfoDetector::version)},
      {"graphics_driver_version", graphics(&env::GraphicInfoDetector::driver_version)},
      {"graphics_driver_publish_date", graphics(&env::GraphicInfoDetector::driver_date)},
      {"graphics_card_count",
       [] { return std::to_string(env::GraphicInfoDetector::Instance().card_count()); }},
      {"second_graphics_type", graphics(&env::GraphicInfoDetector::second_renderer)},
      {"second_graphics_vendor", graphics(&env::GraphicInfoDetector::second_vendor)},
      {"second_graphics_driver_version",
       graphics(&env::GraphicInfoDetector::second_driver_version)},
      {"second_graphics_driver_publish_date",
       graphics(&env::GraphicInfoDetector::second_driver_date)},
      {"vdi_disc_type", [] { return std::to_string(env::GetVdiDiscType()); }},
      {"cpu_special_instruction", [] { return std::to_string(instructions); }},
      {"security_software_type", [] { return std::to_string(env::GetSecuritySoftwareType()); }},
      {"t36", [t36] { return t36->Get(); }},
  };
}

}  // namespace param
