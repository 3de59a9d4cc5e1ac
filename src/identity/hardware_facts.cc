/*
 * Adapts the current platform::Machine to HardwareFacts. Each call queries the machine anew, with
 * nothing cached, and turns a failed query into the unavailable value: an empty list, nullopt or
 * an empty brand. MachineHardwareFacts binds it by reference to platform::Current().
 */
#include "identity/hardware_facts.h"

#include "platform/current_machine.h"

namespace identity {
namespace {

class MachineFacts final : public HardwareFacts {
 public:
  explicit MachineFacts(platform::Machine& machine) : machine_(machine) {}

  std::vector<NetworkAdapter> Adapters() override {
    std::vector<NetworkAdapter> adapters;
    // Partial results of a failed query are dropped.
    if (machine_.QueryNetworkAdapters(&adapters) != platform::kErrorSuccess) adapters.clear();
    return adapters;
  }

  std::optional<DiskIdentity> Disk() override {
    DiskIdentity identity;
    if (machine_.QueryDiskIdentity(&identity) != platform::kErrorSuccess) return std::nullopt;
    return identity;
  }

  std::string ProcessorBrand() override {
    platform::CpuFacts cpu;
    if (machine_.QueryCpu(&cpu) != platform::kErrorSuccess) return "";
    return cpu.brand;
  }

 private:
  platform::Machine& machine_;
};

}  // namespace

std::unique_ptr<HardwareFacts> MachineHardwareFacts() {
  return std::make_unique<MachineFacts>(platform::Current());
}

}  // namespace identity
