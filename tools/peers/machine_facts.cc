/*
 * Opens the machine named by $PELORIN_MACHINE, unset or empty meaning none, and exposes its raw
 * facts JSON, or JSON null without a machine.
 */
#include "machine_facts.h"

#include <cstdlib>
#include <string>

namespace peers {

std::unique_ptr<platform::Machine> OpenMachineFromEnvironment() {
  const char* root = std::getenv("PELORIN_MACHINE");
  if (root == nullptr || *root == '\0') return nullptr;
  std::string error;
  return platform::Machine::Open(root, &error);
}

nlohmann::json FactsOf(const platform::Machine* machine) {
  return machine == nullptr ? nlohmann::json() : *machine->Facts().raw;
}

}  // namespace peers
