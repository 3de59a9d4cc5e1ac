#pragma once

// The processor and memory facts of the machine (Machine::QueryCpu and QueryMemory, which
// machine.json may pin), as the probes read them.

#include <cstdint>

#include "platform/machine.h"

namespace env {

using CpuFacts = platform::CpuFacts;
using MemoryFacts = platform::MemoryFacts;

// A failing query gives the default facts: no vendor (the processor probes answer "unknown") and
// no memory.
CpuFacts ReadCpuFacts(const platform::Machine& machine);
MemoryFacts ReadMemoryFacts(const platform::Machine& machine);

// Installed memory in GiB: installed KiB >> 20, or when that is unknown or 0, the total bytes
// divided by 2^30 and rounded up.
int64_t PhysicalMemoryGib(const MemoryFacts& memory);

}  // namespace env
