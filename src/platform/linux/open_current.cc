#include <cstdlib>

#include "platform/current_machine.h"

namespace platform {

bool OpenCurrentFromEnvironment(std::string* error) {
  std::unique_ptr<Machine> machine = Machine::Open(Machine::DefaultRoot(), error);
  if (!machine || !HasSystemFolders(*machine, error)) return false;
  // Programs started by any means join the same machine.
  setenv("PELORIN_MACHINE", machine->Root().c_str(), 1);
  SetCurrent(std::move(machine));
  return true;
}

}  // namespace platform
