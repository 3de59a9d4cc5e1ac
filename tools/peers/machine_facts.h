#pragma once

// machine.json of the machine a stand-in runs in ($PELORIN_MACHINE), or null when it runs outside
// any machine (the host's own facts then apply). Opening never creates a machine.

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace peers {

// The machine named by $PELORIN_MACHINE, or null.
std::unique_ptr<platform::Machine> OpenMachineFromEnvironment();
nlohmann::json FactsOf(const platform::Machine* machine);

}  // namespace peers
