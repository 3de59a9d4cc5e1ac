// machine.json: the file at the machine root that tests, the demo and users edit by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/host_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::ParsedMachineJson parsed;
  std::string error;
  platform::ParseMachineJson(text, "/nonexistent/pelorin-fuzz-machine", &parsed, &error);
  return 0;
}
