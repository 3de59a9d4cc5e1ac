#pragma once

// The identifier of the maker's device-identifier library ("tovik.dll", a separate shared library
// that lies beside the executable). Its exports, with C linkage:
//   int a1(const char* app_key, int, const char*, const char* params, const char*, int);
//   int b(const char* app_key, char* out, int out_size);
// Zero means success; `b` fills `out` (70 bytes) with a zero-terminated identifier.

#include <memory>
#include <mutex>
#include <string>

#include "platform/machine.h"

namespace env {

// Loader results of the library.
enum class T36LoadResult {
  kLoaded = 0,
  kNoExecutablePath = 1,
  kNoBackslash = 2,
  kMissing = 3,
  kLoadFailed = 4,
  kNoInitExport = 5,
  kInitFailed = 6,
};

// The library, loaded once per object; a failed load or initialisation is tried again on the next
// call, a successful one is not. Both steps are serialised by their own mutexes. The library
// (loaded through the current machine) stays loaded for the object's life; the process-wide one
// lives until the process ends.
class DeviceT36 {
 public:
  static DeviceT36& Instance();

  // Loads the library from the executable's directory and initialises it with the analytics
  // app key.
  T36LoadResult Load();
  // The identifier, or empty when the library cannot be loaded or does not answer. A successful
  // answer is kept.
  std::string Query();

  // "T36" from the registry (HKLM, else HKCU); otherwise the library's identifier, which is then
  // written to HKLM and, when that worked, to HKCU.
  std::string GetDeviceT36();

 private:
  std::mutex load_mutex_;  // guards library_, initialised_ and app_key_
  std::unique_ptr<platform::Library> library_;
  bool initialised_ = false;
  std::string app_key_;
  std::mutex query_mutex_;  // guards t36_
  std::string t36_;
};

inline std::string GetDeviceT36() { return DeviceT36::Instance().GetDeviceT36(); }

// The analytics app key that initialises the library (the regular key, also in debug mode).
inline constexpr char kAnalyticsAppKey[] = "7QK2RVNA9XJ4HPTW";

}  // namespace env
