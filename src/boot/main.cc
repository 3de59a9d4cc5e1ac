// PelorinInstaller.exe: opens the machine the process runs in, hands the argument vector to the
// configuration (the Windows build parses it during static initialisation) and runs the
// installer.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "boot/initialize.h"
#include "common/global_config.h"
#include "platform/arguments.h"
#include "platform/current_machine.h"

int main(int argc, char** argv) {
  platform::RestrictLibrarySearch();
  platform::AttachParentConsole();
  std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
  // Help needs no machine, so it works even where machine.json is broken.
  if (GlobalConfig::WantsHelp(arguments)) {
    std::fputs(GlobalConfig::HelpText().c_str(), stdout);
    return 0;
  }
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  GlobalConfig::Instance().SetArguments(std::move(arguments));
  const int exit_code = boot::WinMain();
  // Without a terminal (a double-click, a script, a pipe) the output stays as it always was.
  if (platform::Current().StandardOutputIsTerminal()) {
    std::fputs(boot::ExitSummary(exit_code).c_str(), stdout);
  }
  // Detached threads (probes, the first analytics reports) may still be using the machine and its
  // databases; the process ends here without running static destructors under them, as a Windows
  // process ends its other threads when it exits. Logs and queues were flushed by Uninitialize.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
