#pragma once

// The parameters every analytics event carries: the common ones, computed once at the start of
// reporting, and the lazily computed ones, run for every event. ProductPaths must be initialised.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Machine;
struct MachineFacts;
}

namespace param {

// Architecture, processor, memory, screen, locale, system version, session, registry-held
// install source and experiment, and the device identifier (also written as "svid").
std::map<std::string, std::string> BuildCommonParams();

// Key → callable, for LumoraClient::SetVolatileParams. Every callable is safe on several threads
// at once and never starts a slow probe itself (graphics, disk image and security read what the
// probes have cached).
std::vector<std::pair<std::string, std::function<std::string()>>> InitVolatileParams();

// --- pieces, exposed for tests ---------------------------------------------------------------

// Instruction-set code: AVX 1, AVX2 10, AES 100, MOVBE 1000, summed.
int InstructionSetCode(bool avx, bool avx2, bool aes, bool movbe);
// The machine's processor (Machine::QueryCpu: the host's, or machine.json "cpu": {"avx", "avx2",
// "aes", "movbe"} where pinned); 0 when the query fails.
int MachineInstructionSetCode(const platform::Machine& machine);
// "dpi" and "resolution" of the machine's screen (Machine::QueryScreen); without a screen "0.00"
// and "0x0".
std::string DpiText(const platform::ScreenFacts& screen);
std::string ResolutionText(const platform::ScreenFacts& screen);
// The process's session id (same for every call in one process).
const std::string& SessionId();

}  // namespace param
