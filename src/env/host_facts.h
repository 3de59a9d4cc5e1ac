#pragma once

// Facts about the processor and memory that Linux answers for the whole host, each of which a
// machine can pin in machine.json:
//   "cpu": {"vendor_id": "GenuineIntel", "max_leaf": 22, "brand": "…", "vmx": true,
//           "svm": false, "firmware_virtualization": true, "architecture": 9, "threads": 8}
//   "memory": {"installed_kib": 16777216, "total_bytes": 17179869184}
// Members that are absent come from the host: CPUID, the "flags" of /proc/cpuinfo and /dev/kvm
// (virtualization enabled in firmware: the kernel drops "vmx"/"svm" from the flags when firmware
// disables it), the memory blocks under /sys/devices/system/memory and sysinfo(2).
// "installed_kib": null pins "the installed-memory query fails".

#include <cstdint>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace env {

struct CpuFacts {
  uint32_t max_leaf = 0;  // CPUID leaf 0 EAX
  std::string vendor_id;  // CPUID leaf 0 EBX EDX ECX, e.g. "GenuineIntel"
  std::string brand;      // leaves 0x80000002..4 up to the first zero; empty when not given
  bool vmx = false;       // leaf 1 ECX bit 5
  bool svm = false;       // leaf 0x80000001 ECX bit 2
  bool firmware_virtualization = false;  // processor feature 21
  uint32_t architecture = 9;  // PROCESSOR_ARCHITECTURE_* of the native system information
  uint32_t threads = 0;       // hardware threads
};

struct MemoryFacts {
  std::optional<uint64_t> installed_kib;  // GetPhysicallyInstalledSystemMemory
  uint64_t total_bytes = 0;               // GlobalMemoryStatusEx ullTotalPhys
};

CpuFacts ReadCpuFacts(const platform::MachineFacts& facts);
MemoryFacts ReadMemoryFacts(const platform::MachineFacts& facts);

// Installed memory in GiB: installed KiB >> 20, or when that is unknown or 0, the total bytes
// divided by 2^30 and rounded up.
int64_t PhysicalMemoryGib(const MemoryFacts& memory);

}  // namespace env
