/*
 * Lists the host's display adapters. A "display_adapters" entry in the machine facts wins when
 * present; otherwise DrmDisplayAdapters scans the DRM sysfs directory for connector entries, sorts
 * them, and has DescribeCard name each connector's card from its vendor and device ids and its
 * driver symlink.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/linux/host_machine.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs attribute ("0x8086\n"), without a "0x" prefix.
std::string ReadId(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  if (text.rfind("0x", 0) == 0) text.erase(0, 2);
  // A missing file yields an empty string, and the cut to 16 characters bounds what one attribute
  // adds.
  return text.substr(0, 16);
}

std::string DescribeCard(const fs::path& drm_dir, const std::string& card) {
  const fs::path device = drm_dir / card / "device";
  std::error_code ec;
  const std::string vendor = ReadId(device / "vendor");
  const std::string id = ReadId(device / "device");
  const fs::path driver = fs::read_symlink(device / "driver", ec);
  std::string name = ec ? std::string() : driver.filename().string();
  // With driver and vendor the result is "driver (vendor:device)". A driver alone gives just its
  // name, a vendor alone uses "display adapter" as the name, and with neither, card0 becomes
  // "card0 display adapter".
  if (name.empty() && vendor.empty()) return card + " display adapter";
  if (name.empty()) name = "display adapter";
  if (vendor.empty()) return name;
  return name + " (" + vendor + ":" + id + ")";
}

}  // namespace

std::vector<std::string> DrmDisplayAdapters(const std::string& drm_dir) {
  std::vector<std::string> connectors;
  std::error_code ec;
  for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "card<N>-<connector>"; "card<N>" alone is the card and "renderD<N>" a render node.
    if (name.rfind("card", 0) != 0) continue;
    const size_t dash = name.find('-');
    // A dash at index 4 means there is no card number ("card-X"), so that name is skipped as well.
    if (dash == std::string::npos || dash == 4) continue;
    connectors.push_back(name);
  }
  std::sort(connectors.begin(), connectors.end());
  std::vector<std::string> adapters;
  adapters.reserve(connectors.size());
  for (const std::string& connector : connectors) {
    // One entry per connector, so a card with three connectors is listed three times.
    adapters.push_back(DescribeCard(drm_dir, connector.substr(0, connector.find('-'))));
  }
  return adapters;
}

WinError HostMachine::QueryDisplayAdapters(std::vector<std::string>* adapters) const {
  adapters->clear();
  const nlohmann::json& raw = *facts_.raw;
  if (raw.is_object()) {
    auto it = raw.find("display_adapters");
    // A present key decides the list even when it is not an array; that case returns an empty
    // list, not a sysfs scan.
    if (it != raw.end()) {
      if (it->is_array()) {
        for (const nlohmann::json& entry : *it) {
          if (entry.is_string()) adapters->push_back(entry.get<std::string>());
        }
      }
      return kErrorSuccess;
    }
  }
  *adapters = DrmDisplayAdapters("/sys/class/drm");
  return kErrorSuccess;
}

}  // namespace platform
