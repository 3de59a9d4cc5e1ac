#pragma once

// The hardware facts that the device identifier is derived from, behind an interface so that a
// test (or machine.json) can pin them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace report {

// Adapter types as the Windows adapter list reports them.
inline constexpr uint32_t kAdapterTypeOther = 1;
inline constexpr uint32_t kAdapterTypeEthernet = 6;
inline constexpr uint32_t kAdapterTypePpp = 23;
inline constexpr uint32_t kAdapterTypeWireless = 71;

struct NetworkAdapter {
  std::string name;  // the name the registry's adapter keys use
  std::array<uint8_t, 6> mac{};
  uint32_t type = kAdapterTypeOther;
};

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string revision;
};

class HardwareFacts {
 public:
  virtual ~HardwareFacts() = default;
  // Physical adapters with a 6-byte address, in the system's order.
  virtual std::vector<NetworkAdapter> Adapters() = 0;
  // The identity of the first physical drive that answers; nullopt when none does.
  virtual std::optional<DiskIdentity> Disk() = 0;
  // The processor brand string up to its first zero byte; "" when unavailable.
  virtual std::string ProcessorBrand() = 0;
};

// Facts of the current machine: what machine.json pins ("network_adapters": [{"name", "mac":
// "02:fc:00:00:00:01", "type"}], "disk_identity": {"serial", "model", "revision"} or null,
// "processor_brand": text or null), else the host's — adapters backed by a device (getifaddrs,
// sysfs), the disk identity (ATA IDENTIFY through HDIO_GET_IDENTITY where the host allows, else
// sysfs serial, model and revision), the processor brand from CPUID.
std::unique_ptr<HardwareFacts> MachineHardwareFacts();

}  // namespace report
