/*
 * Reads graphics facts from text alone. It classes an OpenGL vendor and renderer pair by keyword,
 * cuts a version string at its first space, and pulls display devices out of a DirectX diagnostic
 * report. MatchDisplayDevices joins the two sources: the first keyword found in the OpenGL text
 * picks the report device whose driver fields are kept, and a second listed device is carried
 * along. Every function works only on its arguments, and they share no state.
 */
#include "env/graphics_rules.h"

namespace env {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Blanks include CR, so the CR at the end of a CRLF report line is dropped here. A string made
// only of blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

// The value after the first colon at or after `label`'s position.
std::string ValueAfter(std::string_view line, size_t label_at) {
  size_t colon = line.find(':', label_at);
  // Without a colon the value is empty rather than the rest of the line.
  if (colon == std::string_view::npos) return {};
  return std::string(Trim(line.substr(colon + 1)));
}

}  // namespace

std::string VendorClass(std::string_view vendor, std::string_view renderer) {
  // Joining with a space lets a keyword match in either string. The checks are case-sensitive and
  // the first match wins, so text holding both "NVIDIA" and "AMD" is classed NVIDIA.
  std::string text = std::string(vendor) + " " + std::string(renderer);
  if (Contains(text, "NVIDIA")) return "NVIDIA";
  if (Contains(text, "AMD") || Contains(text, "ATI") || Contains(text, "Radeon")) return "AMD";
  if (Contains(text, "Intel")) return "Intel";
  if (Contains(text, "Qualcomm")) return "Qualcomm";
  if (Contains(text, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}

std::string CutVersion(std::string_view version) {
  // With no space, find gives npos and substr takes the whole text, so "4.6" stays "4.6" and an
  // empty version stays empty.
  return std::string(version.substr(0, version.find(' ')));
}

std::vector<DisplayDevice> ParseDxdiagReport(std::string_view report) {
  std::vector<DisplayDevice> devices;
  bool in_section = false;
  std::optional<DisplayDevice> current;
  while (!report.empty()) {
    size_t end = report.find('\n');
    std::string_view line = report.substr(0, end);
    // The last line need not end with a newline: an npos end takes the remainder and empties the
    // report, which ends the loop.
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    if (!in_section) {
      // Every line up to and including the first one containing "Display Devices" is skipped, so a
      // report without that line gives no devices.
      in_section = Contains(line, "Display Devices");
      continue;
    }
    if (Contains(line, "Sound Devices")) break;
    if (size_t at = line.find("Card name:"); at != std::string_view::npos) {
      // A "Card name:" line always starts a fresh device and discards any unfinished one. A device
      // whose "Driver Date/Size:" line never comes is therefore not returned.
      current = DisplayDevice{ValueAfter(line, at), {}, {}, {}};
    } else if (!current) {
      // Field lines that come before the section's first card name are ignored.
      continue;
    } else if (size_t at = line.find("Manufacturer:"); at != std::string_view::npos) {
      current->manufacturer = ValueAfter(line, at);
    } else if (size_t at = line.find("Driver Version:"); at != std::string_view::npos) {
      current->driver_version = ValueAfter(line, at);
    } else if (size_t at = line.find("Driver Date/Size:"); at != std::string_view::npos) {
      std::string value = ValueAfter(line, at);
      // Only the text before the first comma is kept, trimmed; a value with no comma is kept
      // whole. The device is then stored and cleared, so later field lines are ignored until the
      // next card name.
      current->driver_date = std::string(Trim(std::string_view(value).substr(0, value.find(','))));
      devices.push_back(std::move(*current));
      current.reset();
    }
  }
  return devices;
}

std::optional<DeviceMatch> MatchDisplayDevices(std::string_view vendor, std::string_view renderer,
                                               const std::vector<DisplayDevice>& devices) {
  // When the OpenGL text holds several keywords, this order decides which one counts. Unlike
  // VendorClass there is no "ATI" or "Radeon", so text naming only "Radeon" gives nullopt.
  static constexpr std::string_view kKeywords[] = {"NVIDIA", "AMD", "Intel", "Qualcomm",
                                                   "Microsoft"};
  for (std::string_view keyword : kKeywords) {
    if (!Contains(vendor, keyword) && !Contains(renderer, keyword)) continue;
    DeviceMatch match;
    std::optional<size_t> index;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (Contains(devices[i].card_name, keyword) || Contains(devices[i].manufacturer, keyword)) {
        index = i;
        break;
      }
    }
    // When no device names the keyword, a match is still returned, with empty driver fields.
    if (index) {
      match.driver_version = devices[*index].driver_version;
      match.driver_date = devices[*index].driver_date;
    }
    if (devices.size() >= 2) {
      // Comparing an empty optional with 0 is false, so without a matched device the second card
      // is device 0. Example: with devices [an Intel card, an NVIDIA card] and an NVIDIA renderer,
      // index is 1, second is device 0 and card_count is 2. With a single device, card_count stays
      // 0.
      match.second = devices[index == size_t{0} ? 1 : 0];
      match.card_count = 2;
    }
    return match;
  }
  return std::nullopt;
}

}  // namespace env
