/*
 * ProductPaths builds the product's Windows-form directories and registry keys from the product
 * name that Init stores, so Init must run before any other member. Most path getters pass their
 * result through Ensure, so asking for a path may create that directory. Registry readers fall
 * back to fixed defaults when a value is missing. IsProductInstalled combines the registry
 * version, a pending-install marker and two executables, and keeps its answer for the object's
 * lifetime.
 */
#include "common/product_paths.h"

#include <fmt/core.h>

#include <array>

#include "common/file_tree.h"
#include "common/registry.h"
#include "platform/current_machine.h"

namespace {

using platform::Hive;

// Indexed by the component kind that ComponentDir receives. Kind 2 is placed under Program Files
// instead of the install path.
constexpr std::array<std::string_view, 8> kComponentDirNames = {
    "Data",         "Application", "PelorinBox", "Image",
    "PlexaRuntime", "Zentorb",     "ZXApplet",   "XPCLaunch",
};
// Indexed by type in KeyOf. The empty entries at 0 and 2 are never read, because KeyOf returns the
// product and box keys for those types first.
constexpr std::array<std::string_view, 8> kComponentKeyNames = {
    "", "Pelorin", "", "Image", "PlexaRuntime", "Zentorb", "ZXApplet", "HybridCloudRuntime",
};
constexpr std::string_view kDefaultVersion = "1.0.0.0";

// For example, Join("SOFTWARE", "PelorinBox") gives "SOFTWARE\PelorinBox".
std::string Join(std::string_view a, std::string_view b) { return fmt::format("{}\\{}", a, b); }

// Creates the directory when its status query says missing (or fails) and returns the path.
std::string Ensure(std::string path) {
  platform::Machine& machine = platform::Current();
  // The result of CreateDirectories is ignored, so the path is returned even when creating it
  // fails.
  if (machine.GetAttributes(path) == platform::kInvalidFileAttributes) {
    machine.CreateDirectories(path);
  }
  return path;
}

}  // namespace

ProductPaths& ProductPaths::Instance() {
  static ProductPaths paths;
  return paths;
}

// For example, the name "Pelorin" gives the key "SOFTWARE\Veltrix\Pelorin" and the default install
// base "<Program Files>\Veltrix\Pelorin". The literal fallbacks apply only when the known-folder
// lookup returns nothing.
void ProductPaths::Init(std::string_view product_name) {
  platform::Machine& machine = platform::Current();
  product_name_ = std::string(product_name);
  box_key_ = Join("SOFTWARE", "PelorinBox");
  std::string company_path = Join("Veltrix", product_name_);
  product_key_ = Join("SOFTWARE", company_path);
  program_files_ =
      machine.KnownFolderPath(platform::KnownFolder::kProgramFiles).value_or("C:\\Program Files");
  default_install_base_ = Join(program_files_, company_path);
  std::string app_data = machine.KnownFolderPath(platform::KnownFolder::kRoamingAppData)
                             .value_or("C:\\Program Files\\Appdata");
  app_data_base_ = Join(app_data, company_path);
}

// A registry "InstallPath" value overrides the default base.
std::string ProductPaths::InstallPath() const {
  return Ensure(
      registry::ReadText(Hive::kLocalMachine, product_key_, "InstallPath", default_install_base_));
}

std::string ProductPaths::DataPath() const {
  return Ensure(
      registry::ReadText(Hive::kLocalMachine, product_key_, "PelorinData", "C:\\PelorinData"));
}

std::string ProductPaths::AppDir() const {
  // Reads the same value as DataPath, but only the "app" subdirectory goes through Ensure.
  std::string data =
      registry::ReadText(Hive::kLocalMachine, product_key_, "PelorinData", "C:\\PelorinData");
  return Ensure(Join(data, "app"));
}

std::string ProductPaths::DbDir() const { return Ensure(Join(app_data_base_, "db")); }

std::string ProductPaths::ComponentDir(int kind) const {
  // Valid kinds are 0 to 7, and any other kind gives an empty string. Kind 3, for example, gives
  // "<install path>\Image".
  if (kind < 0 || kind >= static_cast<int>(kComponentDirNames.size())) return {};
  std::string_view name = kComponentDirNames[kind];
  // The box lives beside the product in Program Files, not inside it.
  if (kind == 2) return Ensure(Join(program_files_, name));
  return Ensure(Join(InstallPath(), name));
}

std::string ProductPaths::ComponentVersionDir(int type) const {
  switch (type) {
    case 1:
    case 4:
    case 6:
      return Ensure(Join(ComponentDir(type), Version(type)));
    case 2:
    case 3:
    case 5:
    case 7:
      return ComponentDir(type);
    default:
      return {};
  }
}

std::string ProductPaths::TempDir(TempKind kind) const {
  std::string temp = platform::Current()
                         .KnownFolderPath(platform::KnownFolder::kTemp)
                         .value_or("C:\\Windows\\Temp");
  std::string root = Join(Join(temp, "Veltrix"), product_name_);
  switch (kind) {
    case TempKind::kRoot:
      return Ensure(root);
    case TempKind::kTips:
      return Ensure(Join(root, "resources\\tips"));
    case TempKind::kInstallResources:
      return Ensure(Join(root, "install-resources"));
    case TempKind::kModeMaps:
      return Ensure(Join(root, "mode-maps"));
    case TempKind::kCache:
      return Ensure(Join(root, "cache"));
    case TempKind::kBootAnimation:
      return Ensure(Join(root, "boot-animation"));
  }
  // Reached only for a TempKind value outside the listed cases. It yields the root.
  return Ensure(root);
}

std::string ProductPaths::KeyOf(int type) const {
  // Type 1, for example, gives "SOFTWARE\Veltrix\<product>\Pelorin".
  if (type == 0) return product_key_;
  if (type == 2) return box_key_;
  if (type < 0 || type >= static_cast<int>(kComponentKeyNames.size())) return {};
  return Join(product_key_, kComponentKeyNames[type]);
}

std::string ProductPaths::EnvKey() const { return Join(product_key_, "Env"); }

std::string ProductPaths::SettingsKey() const {
  return Join(product_key_, "Settings\\PelorinStore");
}

std::string ProductPaths::Version(int type) const {
  std::string key = KeyOf(type);
  if (key.empty()) return std::string(kDefaultVersion);
  return registry::ReadText(Hive::kLocalMachine, key, "Version", kDefaultVersion);
}

int32_t ProductPaths::ChannelId() const {
  auto value = registry::ReadQword(Hive::kLocalMachine, product_key_, "ChannelId");
  // Only the low 32 bits are kept and read as signed, so a stored 0xFFFFFFFF gives -1. A missing
  // value gives 2000.
  return value ? static_cast<int32_t>(static_cast<uint32_t>(*value)) : 2000;
}

int32_t ProductPaths::ClientType() const {
  auto value = registry::ReadQword(Hive::kCurrentUser, product_key_, "ClientType");
  // The current user's value takes precedence over the machine's.
  if (!value) value = registry::ReadQword(Hive::kLocalMachine, product_key_, "ClientType");
  return value ? static_cast<int32_t>(static_cast<uint32_t>(*value)) : -1;
}

bool ProductPaths::SetClientType(int32_t value) const {
  // Sign-extended, so that -1 reads back as -1 from the low 32 bits.
  uint64_t number = static_cast<uint64_t>(static_cast<int64_t>(value));
  // The && stops after a failed machine write, so the user value is then not written and the call
  // returns false.
  return registry::WriteNumber(Hive::kLocalMachine, product_key_, "ClientType", number) &&
         registry::WriteNumber(Hive::kCurrentUser, product_key_, "ClientType", number);
}

std::string ProductPaths::ExperimentId() const {
  return registry::ReadText(Hive::kLocalMachine, product_key_, "ExperimentId", "");
}

bool ProductPaths::IsApiDebugMode() const {
  auto user = registry::ReadQword(Hive::kCurrentUser, product_key_, "api_debug_mode");
  // Only the exact value 1 enables the mode. Any other value, or no value, falls through to the
  // machine setting.
  if (user && *user == 1) return true;
  auto machine = registry::ReadQword(Hive::kLocalMachine, product_key_, "api_debug_mode");
  return machine && *machine == 1;
}

bool ProductPaths::IsProductInstalled() const {
  // The check runs once per object, so later registry or file changes do not alter the answer.
  // Each early return leaves `installed_` unchanged.
  std::call_once(installed_once_, [this] {
    // A version equal to the default means no application version was recorded.
    if (Version(1) == kDefaultVersion) return;
    auto pending = registry::ReadQword(platform::Hive::kLocalMachine, product_key_,
                                       kInstallPendingValue);
    // A nonzero pending marker means an install has not finished.
    if (pending && *pending != 0) return;
    platform::Machine& machine = platform::Current();
    // This call can create the version directory through Ensure, even though the executables may
    // then be missing.
    std::string dir = ComponentVersionDir(1);
    auto exists = [&](std::string_view name) {
      return machine.GetAttributes(Join(dir, name)) != platform::kInvalidFileAttributes;
    };
    installed_ = exists("PelorinStore.exe") && exists("Pelorin.exe");
  });
  return installed_;
}
