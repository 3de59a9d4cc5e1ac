// An installer process that crashes: runs the installer's own start-up (which installs the crash
// logger), logs a line, throws and catches a JSON error as the installer's parsers do, and then
// faults as argv[1] asks: "segv" (a write through a null pointer), "fpe" (an integer division by
// zero) or "abort". Its log is what the test reads afterwards.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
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
  const std::string fault = argc > 1 ? argv[1] : "";
  GlobalConfig::Instance().SetArguments({argv[0]});
  boot::Initialize();
  try {
    nlohmann::json parsed = nlohmann::json::parse("{not json");
    LOG("parsed: {}", parsed.dump());
  } catch (const nlohmann::json::exception& e) {
    LOG("caught: {}", e.id);
  }
  LOG("about to fault: {}", fault);
  // Lines still queued in the logger die with the process; give the writer time to drain, as a
  // working installer's log has long been written when something faults.
  usleep(300 * 1000);
  if (fault == "segv") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (fault == "fpe") {
    // Both operands unknown to the compiler, so a real division instruction runs.
    volatile int zero = 0;
    volatile int seven = 7;
    volatile int result = seven / zero;
    (void)result;
  } else if (fault == "abort") {
    std::abort();
  }
  std::puts("no fault");
  return 0;
}
