/*
 * Reads processor and memory facts from a Machine, giving default facts when a query fails, and
 * converts memory facts to whole GiB.
 */
#include "env/host_facts.h"

namespace env {

CpuFacts ReadCpuFacts(const platform::Machine& machine) {
  CpuFacts cpu;
  if (machine.QueryCpu(&cpu) != platform::kErrorSuccess) return CpuFacts{};
  return cpu;
}

MemoryFacts ReadMemoryFacts(const platform::Machine& machine) {
  MemoryFacts memory;
  if (machine.QueryMemory(&memory) != platform::kErrorSuccess) return MemoryFacts{};
  return memory;
}

int64_t PhysicalMemoryGib(const MemoryFacts& memory) {
  // Example: 16777216 KiB shifted right by 20 gives 16. 524288 KiB shifts to 0 and falls through,
  // as a missing value does.
  if (memory.installed_kib && (*memory.installed_kib >> 20) != 0) {
    return static_cast<int64_t>(*memory.installed_kib >> 20);
  }
  constexpr uint64_t kGib = uint64_t{1} << 30;
  // This rounds up: 17045651456 bytes (15.875 GiB) gives 16, and 0 bytes gives 0.
  return static_cast<int64_t>((memory.total_bytes + kGib - 1) / kGib);
}

}  // namespace env
