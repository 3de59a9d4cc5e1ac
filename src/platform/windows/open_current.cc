#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include "platform/current_machine.h"

namespace platform {

bool OpenCurrentFromEnvironment(std::string* error) {
  std::unique_ptr<Machine> machine = Machine::Open(Machine::DefaultRoot(), error);
  if (!machine || !HasSystemFolders(*machine, error)) return false;
  // Programs started by any means join the same machine.
  SetEnvironmentVariableW(L"PELORIN_MACHINE", win::Wide(machine->Root()).c_str());
  SetCurrent(std::move(machine));
  return true;
}

}  // namespace platform
