#pragma once

// The rules of the graphics probe that do not need a GPU: the vendor class, the version cut, the
// DirectX diagnostic report reader and the matching of its display devices to the OpenGL facts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// One display device of the diagnostic report.
struct DisplayDevice {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
};

// Searches "<vendor> <renderer>" case-sensitively: "NVIDIA" → "NVIDIA"; "AMD", "ATI" or "Radeon"
// → "AMD"; "Intel"; "Qualcomm"; "Microsoft"; otherwise "UNKNOWN".
std::string VendorClass(std::string_view vendor, std::string_view renderer);

// The OpenGL version text up to its first space ("4.5 (Compatibility Profile) Mesa" → "4.5").
std::string CutVersion(std::string_view version);

// The devices of the "Display Devices" section (up to "Sound Devices"). A device starts at a line
// with "Card name:" and is complete at its "Driver Date/Size:" line, whose value is cut at the
// first comma. Values are the text after the label's colon, trimmed of blanks.
std::vector<DisplayDevice> ParseDxdiagReport(std::string_view report);

// What the matching decides: the main card's driver fields, and the second card when the report
// lists two or more devices.
struct DeviceMatch {
  std::string driver_version;
  std::string driver_date;
  std::optional<DisplayDevice> second;
  int card_count = 0;  // 0, or 2 when two or more devices were seen
};

// For the first of "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" that the OpenGL vendor or
// renderer contains: the first device whose name or manufacturer contains it gives the driver
// fields; with two or more devices the other card is device 1 when the match was device 0, and
// device 0 otherwise. nullopt when the OpenGL text contains none of the keywords (nothing to
// store).
std::optional<DeviceMatch> MatchDisplayDevices(std::string_view vendor, std::string_view renderer,
                                               const std::vector<DisplayDevice>& devices);

}  // namespace env
