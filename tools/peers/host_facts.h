#pragma once

// Facts of the host that the wmic and dxdiag stand-ins report, each pinned by machine.json when
// it names it: "hypervisor_present" (bool), "board_vendor" (text), "display_devices" (array of
// {"card_name", "manufacturer", "driver_version", "driver_date"}).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct DisplayDevice {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;  // "M/D/YYYY h:mm:ss AM"
  uint64_t driver_size = 0;
};

// `facts` is machine.json as read (may be null when no machine could be opened).
bool HypervisorPresent(const nlohmann::json& facts);
std::string BoardVendor(const nlohmann::json& facts);  // empty when unknown
// The display controllers of the PCI bus, with the DRM driver bound to each; the basic display
// adapter Windows shows when there is none.
std::vector<DisplayDevice> DisplayDevices(const nlohmann::json& facts);

}  // namespace peers
