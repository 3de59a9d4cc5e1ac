// wmic stand-in for a machine's System32. Answers the two queries the installer makes, in the
// shape wmic gives them on a pipe (a padded header line, a padded value line, a blank line, each
// ended by CR CR LF):
//   wmic path Win32_ComputerSystem get HypervisorPresent   TRUE or FALSE (the hypervisor flag of
//                                                          /proc/cpuinfo)
//   wmic BaseBoard get Manufacturer                        /sys/class/dmi/id/board_vendor
// machine.json may pin "hypervisor_present" and "board_vendor". Anything else is an invalid query.
// "wmic_hang": true makes every query hang after the header line, as a wmic waiting on a stuck
// WMI service does.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_facts.h"
#include "machine_facts.h"
#include "platform/text.h"

namespace {

void PrintColumn(const std::string& header, const std::string& value) {
  const size_t width = std::max(header.size(), value.size()) + 2;
  auto padded = [&](const std::string& text) {
    return text + std::string(width - text.size(), ' ');
  };
  const std::string out = padded(header) + "\r\r\n" + padded(value) + "\r\r\n\r\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(platform::ToLowerAscii(argv[i]));
  auto machine = peers::OpenMachineFromEnvironment();
  const nlohmann::json facts = peers::FactsOf(machine.get());
  if (facts.is_object() && facts.value("wmic_hang", false)) {
    std::fputs("Node - ", stdout);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (words ==
      std::vector<std::string>{"path", "win32_computersystem", "get", "hypervisorpresent"}) {
    PrintColumn("HypervisorPresent", peers::HypervisorPresent(facts) ? "TRUE" : "FALSE");
    return 0;
  }
  if (words == std::vector<std::string>{"baseboard", "get", "manufacturer"}) {
    PrintColumn("Manufacturer", peers::BoardVendor(facts));
    return 0;
  }
  char host[256] = "localhost";
  gethostname(host, sizeof host);
  std::printf("Node - %s\r\nERROR:\r\nDescription = Invalid query\r\n\r\n", host);
  return 44210;
}
