// A second installer for the single-instance tests: runs the installer's own start-up in a real
// process, says "ready" (or "stopped" when start-up answered false) and holds what start-up took
// until its stdin closes or it is killed.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boot/initialize.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "platform/current_machine.h"

int main(int argc, char** argv) {
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  GlobalConfig::Instance().SetArguments(std::vector<std::string>(argv, argv + argc));
  bool go_on = boot::Initialize();
  // Its log is complete before another process appends to the same file.
  Logger::Instance().Stop();
  std::printf("%s\n", go_on ? "ready" : "stopped");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  boot::Uninitialize();
  return 0;
}
