// pelorin-startup-probe: the installer's main up to the end of Initialize, then an immediate
// exit, so that timing the process times exactly "process start to the end of Initialize".
// Nothing after Initialize runs (no shutdown, no log end banner): the measurement is start-up
// alone.

#include <cstdio>
#include <cstdlib>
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
  bool go_on = boot::Initialize();
  std::_Exit(go_on ? 0 : 3);
}
