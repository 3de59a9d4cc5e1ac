/*
 * Reports three host facts (hypervisor presence, board vendor and display adapters). Each is taken
 * from the machine.json facts object when that object holds a member of the right type, and
 * otherwise is read from the running host's /proc and /sys. Display adapters come from walking the
 * sysfs PCI devices in sorted path order and keeping class 0x03 devices. Each kept device is named
 * through a small vendor table and an installed pci.ids file, and its driver is dated by the
 * kernel module tree's modification time. When the sysfs walk keeps no device, one fixed basic
 * adapter entry is returned instead.
 */
#include "host_facts.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace peers {
namespace {

namespace fs = std::filesystem;

// Returns only the first line of the file, with trailing spaces, CR and LF removed; a missing or
// unreadable file yields an empty string, which callers treat as unknown.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Names of the PCI vendors a display adapter is likely to come from, as Windows shows them.
std::string VendorName(const std::string& id) {
  static const std::map<std::string, std::string> kVendors = {
      {"0x10de", "NVIDIA"},
      {"0x1002", "Advanced Micro Devices, Inc."},
      {"0x8086", "Intel Corporation"},
      {"0x1af4", "Red Hat, Inc."},
      {"0x1234", "QEMU"},
      {"0x15ad", "VMware, Inc."},
      {"0x1414", "Microsoft Corporation"},
      {"0x5143", "Qualcomm"},
      {"0x1a03", "ASPEED Technology, Inc."},
      {"0x80ee", "Oracle Corporation"}};
  auto it = kVendors.find(id);
  // An id outside the table keeps its raw sysfs text, so "0xabcd" gives "Unknown vendor 0xabcd".
  return it == kVendors.end() ? "Unknown vendor " + id : it->second;
}

// The device's name from the pci.ids database when one is installed.
std::string PciIdsName(const std::string& vendor, const std::string& device) {
  // sysfs ids carry a "0x" prefix that pci.ids lines lack, so two characters are dropped before
  // comparing.
  const std::string v = vendor.substr(2), d = device.substr(2);
  // If the first readable file has no matching line, the second path is searched as well.
  for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Unindented lines open a vendor block; lines with one tab are devices of that vendor, and
      // lines with two tabs are skipped.
      if (line[0] != '\t') {
        in_vendor = line.compare(0, 4, v) == 0;
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, d) == 0) {
        // A device line is a tab, four hex digits and two spaces before the name, hence the name
        // starts at offset 7.
        return line.substr(7);
      }
    }
  }
  return {};
}

// Local time of t without zero padding of month, day or hour: 00:05:09 on day 3 of month 1 gives
// "1/3/YYYY 12:05:09 AM".
std::string WindowsDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  // Hour 0 becomes 12 (AM), 12 stays 12 (PM), 15 becomes 3 (PM).
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return text;
}

}  // namespace

// A boolean "hypervisor_present" in facts wins; otherwise the answer is true only when the first
// "flags" line of /proc/cpuinfo has the exact word "hypervisor".
bool HypervisorPresent(const nlohmann::json& facts) {
  if (facts.is_object() && facts.contains("hypervisor_present") &&
      facts["hypervisor_present"].is_boolean()) {
    return facts["hypervisor_present"].get<bool>();
  }
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string word;
    while (words >> word) {
      if (word == "hypervisor") return true;
    }
    // Stops at the first flags line whether or not it matched.
    return false;
  }
  // No readable cpuinfo or no flags line counts as no hypervisor.
  return false;
}

// A string "board_vendor" in facts wins; otherwise the DMI value from sysfs, empty when the file
// is absent.
std::string BoardVendor(const nlohmann::json& facts) {
  if (facts.is_object() && facts.contains("board_vendor") && facts["board_vendor"].is_string()) {
    return facts["board_vendor"].get<std::string>();
  }
  return ReadTrimmed("/sys/class/dmi/id/board_vendor");
}

// A "display_devices" array in facts is taken as it stands, each absent member defaulting to empty
// text or a zero size, and the host is not read at all.
std::vector<DisplayDevice> DisplayDevices(const nlohmann::json& facts) {
  std::vector<DisplayDevice> devices;
  if (facts.is_object() && facts.contains("display_devices") &&
      facts["display_devices"].is_array()) {
    for (const auto& d : facts["display_devices"]) {
      devices.push_back({d.value("card_name", ""), d.value("manufacturer", ""),
                         d.value("driver_version", ""), d.value("driver_date", ""),
                         d.value("driver_size", uint64_t{0})});
    }
    return devices;
  }
  // uts.release serves twice below: as the fallback driver version and to locate the module tree.
  struct utsname uts {};
  uname(&uts);
  std::error_code ec;
  std::vector<fs::path> pci;
  // The error_code form keeps a missing PCI directory from throwing; the loop then sees no entries
  // and the fallback adapter applies.
  for (const auto& entry : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
    pci.push_back(entry.path());
  }
  // Sorting gives the same device order on every run, whatever order the directory lists them in.
  std::sort(pci.begin(), pci.end());
  for (const fs::path& dev : pci) {
    // Class 0x03xxxx: display controllers (VGA, XGA, 3D, other).
    const std::string klass = ReadTrimmed((dev / "class").string());
    if (klass.rfind("0x03", 0) != 0) continue;
    const std::string vendor = ReadTrimmed((dev / "vendor").string());
    const std::string device = ReadTrimmed((dev / "device").string());
    DisplayDevice d;
    d.manufacturer = VendorName(vendor);
    d.card_name = PciIdsName(vendor, device);
    // Without a pci.ids entry the name is composed, e.g. "Unknown vendor 0xabcd Display Adapter
    // 0x0001".
    if (d.card_name.empty()) d.card_name = d.manufacturer + " Display Adapter " + device;
    // The driver link's last component is the bound driver's name; an unbound device leaves
    // driver_name empty.
    const fs::path driver = fs::read_symlink(dev / "driver", ec);
    const std::string driver_name = ec ? "" : driver.filename().string();
    std::string version = ReadTrimmed("/sys/module/" + driver_name + "/version");
    // When no module version could be read the kernel release stands in.
    d.driver_version = version.empty() ? uts.release : version;
    // The kernel's module tree stands in for the driver package's date.
    struct stat st {};
    const std::string modules = std::string("/lib/modules/") + uts.release;
    // If stat fails the date is that of time 0 in local time; driver_size stays 0 on this path.
    d.driver_date = WindowsDate(::stat(modules.c_str(), &st) == 0 ? st.st_mtime : 0);
    devices.push_back(std::move(d));
  }
  // Only the sysfs path reaches here; a facts array, even an empty one, has already returned.
  if (devices.empty()) {
    devices.push_back({"Microsoft Basic Display Adapter", "Microsoft", "10.0.19041.1",
                       "6/21/2006 12:00:00 AM", 0});
  }
  return devices;
}

}  // namespace peers
