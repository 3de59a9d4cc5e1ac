/*
 * Reads a journal written as one JSON object per line and prints each analytics entry. Each entry
 * gets a header of its seq and time. A decoded frame then shows its event code, ids and reply,
 * with one indented line per parameter; any other entry shows why it did not decode.
 */
#include "analytics_print.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace backend {

int PrintAnalyticsJournal(const std::string& path, FILE* out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "pelorin-backend: cannot read %s\n", path.c_str());
    return 2;
  }
  std::string line;
  size_t number = 0, events = 0;
  while (std::getline(in, line)) {
    ++number;
    // Parsing runs without exceptions, so a bad line is reported with its 1-based number and the
    // rest of the file is still read.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) {
      std::fprintf(out, "line %zu: not JSON\n", number);
      continue;
    }
    if (entry.value("port", "") != "analytics") continue;
    const std::string head =
        "#" + std::to_string(entry.value("seq", 0)) + " " + entry.value("time", std::string());
    if (entry.contains("event_code")) {
      ++events;
      std::fprintf(out, "%s %s log_id=%s seq=%s reply=%s\n", head.c_str(),
                   entry.value("event_code", "").c_str(), entry.value("log_id", "").c_str(),
                   entry.value("event_seq", "").c_str(), entry.value("reply", "").c_str());
      for (const auto& [key, value] : entry["params"].items())
        std::fprintf(out, "    %s = %s\n", key.c_str(),
                     value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    } else {
      // The reason is decode_error, else error, else "raw"; the byte count is added only for
      // entries that recorded a whole frame.
      std::fprintf(out, "%s frame not decoded (%s%s)\n", head.c_str(),
                   entry.value("decode_error", entry.value("error", std::string("raw"))).c_str(),
                   entry.contains("frame_size")
                       ? (", " + std::to_string(entry.value("frame_size", 0)) + " bytes").c_str()
                       : "");
    }
  }
  std::fprintf(out, "%zu analytics events\n", events);
  return 0;
}

}  // namespace backend
