// PelorinInstaller.exe: opens the machine the process runs in, hands the argument vector to the
// configuration (the Windows build parses it during static initialisation) and runs the
// installer.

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
  const int exit_code = boot::WinMain();
  // Detached threads (probes, the first analytics reports) may still be using the machine and its
  // databases; the process ends here without running static destructors under them, as a Windows
  // process ends its other threads when it exits. Logs and queues were flushed by Uninitialize.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
