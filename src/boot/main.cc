// PelorinInstaller.exe: opens the machine the process runs in, hands the argument vector to the
// configuration (the Windows build parses it during static initialisation) and runs the
// installer.

#include <cstdio>
#include <string>
#include <vector>

#include "boot/initialize.h"
#include "common/global_config.h"
#include "platform/current_machine.h"

int main(int argc, char** argv) {
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  GlobalConfig::Instance().SetArguments(std::vector<std::string>(argv, argv + argc));
  return boot::WinMain();
}
