#pragma once

// The product's directories, temporary directories and registry keys, and the few registry
// values the rest of the installer reads. One process-wide instance, initialised once by start-up
// with the product name; read-only afterwards (any thread may query it), except for the cached
// answer of IsProductInstalled.
//
// Directory queries create the directory (with parents) when it is missing and return the path
// even when creation failed; an existing file of the same name is left alone.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// REG_QWORD under the product key (HKEY_LOCAL_MACHINE) that the install pipeline sets before it
// installs anything and clears as its last step. While it is set the product does not count as
// installed: the component setups register versions and place files one by one, so an install cut
// short (killed, power lost) would otherwise look installed without its other components, its
// uninstall entry or its URL protocol.
inline constexpr std::string_view kInstallPendingValue = "InstallPending";

// Sub-directories of the product temp directory, for TempDir().
enum class TempKind : int {
  kRoot = 0,              // %TEMP%\Veltrix\Pelorin
  kTips = 1,              // resources\tips
  kInstallResources = 2,  // install-resources
  kModeMaps = 3,          // mode-maps
  kCache = 4,             // cache
  kBootAnimation = 5,     // boot-animation
};

class ProductPaths {
 public:
  static ProductPaths& Instance();

  ProductPaths() = default;
  ProductPaths(const ProductPaths&) = delete;
  ProductPaths& operator=(const ProductPaths&) = delete;

  // Builds the keys and bases from the product name ("Pelorin") and the machine's known folders.
  void Init(std::string_view product_name);

  const std::string& product_name() const { return product_name_; }
  const std::string& ProductKey() const { return product_key_; }  // SOFTWARE\Veltrix\Pelorin
  const std::string& BoxKey() const { return box_key_; }          // SOFTWARE\PelorinBox
  const std::string& DefaultInstallBase() const { return default_install_base_; }
  const std::string& AppDataBase() const { return app_data_base_; }

  // --- directories (created when missing) ---
  std::string InstallPath() const;  // "InstallPath", else the default install base
  std::string DataPath() const;     // "PelorinData", else "C:\PelorinData"
  std::string AppDir() const;       // <data path>\app
  std::string DbDir() const;        // <application-data base>\db
  // Directory of a component kind (ComponentType code 0..7); empty for other codes.
  std::string ComponentDir(int kind) const;
  // The versioned directory of types 1, 4, 6; ComponentDir for 2, 3, 5, 7; empty otherwise.
  std::string ComponentVersionDir(int type) const;
  std::string TempDir(TempKind kind) const;

  // --- registry ---
  // Key of a component type: 0 the product key, 2 the box key, 1 and 3..7 a sub-key of the
  // product key named after the type; empty for other codes.
  std::string KeyOf(int type) const;
  std::string EnvKey() const;       // product key\Env
  std::string SettingsKey() const;  // product key\Settings\PelorinStore

  std::string Version(int type) const;  // "Version" under KeyOf(type), default "1.0.0.0"
  std::string MainVersion() const { return Version(0); }
  int32_t ChannelId() const;   // REG_QWORD "ChannelId" (low 32 bits), else 2000
  int32_t ClientType() const;  // REG_QWORD "ClientType" from HKCU, else HKLM, else -1
  // HKLM first and, only when that succeeded, HKCU; true when both were written.
  bool SetClientType(int32_t value) const;
  std::string ExperimentId() const;
  bool IsApiDebugMode() const;  // "api_debug_mode" == 1 in HKCU, or else in HKLM
  // The product counts as installed when the main component's version is not the default and
  // both "PelorinStore.exe" and "Pelorin.exe" lie in its versioned directory, and no install is
  // pending (kInstallPendingValue is not set). The first answer
  // is kept for the life of this object: an install later in the same run does not change it.
  bool IsProductInstalled() const;

 private:
  std::string product_name_;
  std::string product_key_;
  std::string box_key_;
  std::string default_install_base_;
  std::string app_data_base_;
  std::string program_files_;

  mutable std::once_flag installed_once_;
  mutable bool installed_ = false;  // written once under installed_once_
};
