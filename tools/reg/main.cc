// pelorin-reg: reg.exe's query, add, delete and export on the machine that PELORIN_MACHINE names.

#include <iostream>
#include <string>
#include <vector>

#include "platform/current_machine.h"
#include "reg_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const regtool::MachineOpener open = [](std::string* error) -> platform::Machine* {
    if (!platform::OpenCurrentFromEnvironment(error)) return nullptr;
    return &platform::Current();
  };
  return regtool::RunRegCommand(open, args, std::cin, std::cout, std::cerr);
}
