/*
 * Loads a device-identifier library from the executable's directory, initialises it with the
 * analytics app key, and asks it for an identifier that is cached in memory and in the registry.
 * GetDeviceT36 prefers the registry value and otherwise calls Query, which calls Load first. Load
 * serialises on load_mutex_; Query serialises on query_mutex_ and takes load_mutex_ briefly inside
 * it, so the lock order is query, then load.
 */
#include "env/device_t36.h"

#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"

namespace env {
namespace {

using InitFn = int (*)(const char*, int, const char*, const char*, const char*, int);
using QueryFn = int (*)(const char*, char*, int);

constexpr char kT36[] = "T36";
constexpr int kIdSize = 70;

}  // namespace

DeviceT36& DeviceT36::Instance() {
  // Never deleted, so a library it has loaded stays loaded until the process ends.
  static DeviceT36* instance = new DeviceT36();
  return *instance;
}

T36LoadResult DeviceT36::Load() {
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (initialised_) return T36LoadResult::kLoaded;
  platform::Machine& machine = platform::Current();
  // This code is linked into the executable, so the module that contains it and the process
  // executable are the same file.
  std::string module = machine.ModulePath();
  if (module.empty()) return T36LoadResult::kNoExecutablePath;
  size_t slash = module.rfind('\\');
  if (slash == std::string::npos) return T36LoadResult::kNoBackslash;
  // A path such as C:\dir\app.exe gives the directory C:\dir, so the library must sit beside the
  // executable.
  std::string library = module.substr(0, slash) + "\\tovik.dll";
  uint32_t attributes = machine.GetAttributes(library);
  if (attributes == platform::kInvalidFileAttributes ||
      (attributes & platform::kFileAttributeDirectory) != 0) {
    return T36LoadResult::kMissing;
  }
  // A library kept from an earlier call whose initialisation failed is reused, so a retry only
  // repeats the export lookup and the initialisation.
  if (library_ == nullptr) {
    platform::WinError error = platform::kErrorSuccess;
    library_ = machine.LoadLibrary(library, &error, nullptr);
    if (library_ == nullptr) {
      return error == platform::kErrorFileNotFound ? T36LoadResult::kMissing
                                                   : T36LoadResult::kLoadFailed;
    }
  }
  auto init = reinterpret_cast<InitFn>(library_->Symbol("a1"));
  if (init == nullptr) return T36LoadResult::kNoInitExport;
  if (init(kAnalyticsAppKey, 0, "", "", "", 0) != 0) return T36LoadResult::kInitFailed;
  initialised_ = true;
  app_key_ = kAnalyticsAppKey;
  return T36LoadResult::kLoaded;
}

std::string DeviceT36::Query() {
  if (Load() != T36LoadResult::kLoaded) return {};
  std::lock_guard<std::mutex> lock(query_mutex_);
  // Only a non-empty answer is cached, so an empty or failed query is asked again on the next
  // call.
  if (!t36_.empty()) return t36_;
  QueryFn query = nullptr;
  std::string app_key;
  {
    std::lock_guard<std::mutex> load_lock(load_mutex_);
    query = reinterpret_cast<QueryFn>(library_->Symbol("b"));
    app_key = app_key_;
  }
  if (query == nullptr) return {};
  char buffer[kIdSize + 1] = {};
  // The library is given kIdSize bytes of the kIdSize + 1 buffer, so the last byte stays free for
  // the terminator written below.
  if (query(app_key.c_str(), buffer, kIdSize) != 0) return {};
  buffer[kIdSize] = '\0';  // the library's text must end inside its buffer; ours always does
  t36_ = buffer;
  return t36_;
}

std::string DeviceT36::GetDeviceT36() {
  const std::string& key = ProductPaths::Instance().ProductKey();
  std::string stored = registry::ReadText(platform::Hive::kLocalMachine, key, kT36, "");
  if (stored.empty()) stored = registry::ReadText(platform::Hive::kCurrentUser, key, kT36, "");
  if (!stored.empty()) return stored;
  std::string t36 = Query();
  if (t36.empty()) return {};
  if (registry::WriteText(platform::Hive::kLocalMachine, key, kT36, t36)) {
    registry::WriteText(platform::Hive::kCurrentUser, key, kT36, t36);
  }
  return t36;
}

}  // namespace env
