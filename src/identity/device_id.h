#pragma once

// The device identifier: 32 lower-case hexadecimal digits that stay the same across runs,
// reinstalls and the product's processes on one machine. It is the MD5 of the machine's network
// address, disk identity and (in one case) processor brand, kept in the profile file
// "GlobalMgr.db" together with fingerprints of that hardware, and reused while the hardware
// still matches: a replaced network adapter keeps the identifier as long as disk and processor
// match, and so does a replaced disk while adapter and processor match.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/hardware_facts.h"

namespace identity {

using DeviceGuid = std::array<uint8_t, 16>;

// The process-wide identifier: the first call computes it from the current machine (concurrent
// first callers wait for it), later calls return the kept text. Never fails.
const std::string& DeviceIdentifier();

// Writes DeviceIdentifier() as the REG_SZ "svid" under the product's Env key, first in
// HKEY_LOCAL_MACHINE, then in HKEY_CURRENT_USER. True when both writes succeeded. Needs
// ProductPaths initialised.
bool WriteSvid();

// --- the computation, exposed for tests ---------------------------------------------------------

// "<roaming application data>\Veltrix\lumora\GlobalMgr.db" of the current machine; "" when the
// machine has no roaming folder.
std::string ProfilePath();

// The adapter rating from the machine's registry (lower is better): wired PCI 0, wireless 1, other
// wired 2, anything else or no readable key 3.
int RateAdapter(const std::string& adapter_name);
// The address the identifier uses: the first adapter, replaced by a later Ethernet or PPP adapter
// with a strictly lower rating; 1A-2B-3C-4D-5E-6F when there is none.
std::array<uint8_t, 6> ChooseMacAddress(const std::vector<NetworkAdapter>& adapters);

// Computes the GUID from `facts` and the profile file at `profile_path` (Windows-form; its folder
// is created; "" means no profile), rewriting the profile whenever a new GUID is chosen. A
// profile that cannot be created or written only means the GUID is not stored.
DeviceGuid ComputeDeviceGuid(HardwareFacts& facts, const std::string& profile_path);

std::string GuidHex(const DeviceGuid& guid);  // 32 lower-case hexadecimal digits

}  // namespace identity
