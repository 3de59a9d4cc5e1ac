#pragma once

// Time stamps of the tools' journals (the back-end's and the peer stand-ins'), in one format so
// that a test can order entries from both.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace tools {

// Current UTC time as "2026-01-31T12:34:56.789Z".
inline std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

}  // namespace tools
