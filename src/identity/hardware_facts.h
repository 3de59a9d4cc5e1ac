#pragma once

// The hardware facts that the device identifier is derived from, behind an interface so that a
// test can pin them directly (the machine's own answers go through machine.json).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace identity {

using platform::DiskIdentity;
using platform::kAdapterTypeEthernet;
using platform::kAdapterTypeOther;
using platform::kAdapterTypePpp;
using platform::kAdapterTypeWireless;
using platform::NetworkAdapter;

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

// Facts of the current machine (Machine::QueryNetworkAdapters, QueryDiskIdentity, QueryCpu). A
// query that fails leaves its fact unavailable: no adapters, no disk, no brand.
std::unique_ptr<HardwareFacts> MachineHardwareFacts();

}  // namespace identity
