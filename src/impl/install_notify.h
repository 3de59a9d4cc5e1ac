#pragma once

// What the install pipeline tells its front-end. The pipeline holds only a weak reference to its
// sink and drops a notification once the front-end is gone.

#include <cstdint>
#include <optional>
#include <string>

#include "common/component_type.h"

struct InstallNotification {
  // "start", "download", "install", "complete" or "error".
  std::string status;
  // The component being downloaded or installed ("download", "install").
  std::optional<ComponentType> component;
  // 0 to 100: bytes of all selected archives ("download"), share of components started
  // ("install").
  std::optional<double> percent;
  // "install": the number of selected components.
  std::optional<uint64_t> component_count;
};

class IInstallNotify {
 public:
  // Called on the pipeline's thread, or on a downloader thread for "download"; implementations
  // must accept calls from any thread.
  virtual void OnNotify(const InstallNotification& notification) = 0;
  virtual ~IInstallNotify() = default;
};
