// dxdiag stand-in for a machine's System32: "dxdiag /t FILE" writes a text report whose
// "Display Devices" section lists each display adapter with "Card name:", "Manufacturer:",
// "Driver Version:" and "Driver Date/Size:" lines, followed by a "Sound Devices" section, as the
// Windows program does. FILE is a Windows-form path of the machine ($PELORIN_MACHINE), or a host
// path when the stand-in runs outside any machine. machine.json may pin "display_devices".

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "host_facts.h"
#include "machine_facts.h"
#include "platform/text.h"

namespace {

std::string Line(const std::string& label, const std::string& value) {
  const std::string head = label + ": ";
  const size_t width = 22;
  return std::string(head.size() < width ? width - head.size() : 0, ' ') + head + value + "\r\n";
}

std::string Section(const std::string& title) {
  const std::string rule(title.size(), '-');
  return rule + "\r\n" + title + "\r\n" + rule + "\r\n";
}

std::string Report(const nlohmann::json& facts) {
  char host[256] = "localhost";
  gethostname(host, sizeof host);
  std::time_t now = std::time(nullptr);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%m/%d/%Y, %H:%M:%S", std::localtime(&now));
  std::string text = Section("System Information");
  text += Line("Time of this report", stamp);
  text += Line("Machine name", host);
  std::string nt = facts.is_object() ? facts.value("nt_version", "10.0.19045") : "10.0.19045";
  text += Line("Operating System", "Windows 10 Pro 64-bit (" + nt + ")");
  text += Line("DirectX Version", "DirectX 12");
  text += "\r\n" + Section("Display Devices");
  for (const peers::DisplayDevice& d : peers::DisplayDevices(facts)) {
    text += Line("Card name", d.card_name);
    text += Line("Manufacturer", d.manufacturer);
    text += Line("Chip type", d.card_name);
    text += Line("Device Type", "Full Device");
    text += Line("Driver Version", d.driver_version);
    text +=
        Line("Driver Date/Size", d.driver_date + ", " + std::to_string(d.driver_size) + " bytes");
    text += "\r\n";
  }
  text += Section("Sound Devices");
  text += Line("Description", "Speakers (High Definition Audio Device)");
  text += "\r\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = platform::ToLowerAscii(argv[i]);
    if (flag == "/t" || flag == "-t") target = argv[i + 1];
  }
  if (target.empty()) {
    std::fprintf(stderr, "usage: dxdiag /t FILE\n");
    return 1;
  }
  auto machine = peers::OpenMachineFromEnvironment();
  const std::string report = Report(peers::FactsOf(machine.get()));
  if (machine != nullptr) return machine->WriteFile(target, report) == 0 ? 0 : 1;
  FILE* f = std::fopen(target.c_str(), "wb");
  if (f == nullptr) return 1;
  std::fwrite(report.data(), 1, report.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
