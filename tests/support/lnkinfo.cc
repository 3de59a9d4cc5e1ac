/*
 * Runs lnkinfo on a file and splits its output at each line's first colon into name and value.
 * emplace keeps the first value when a name repeats, and Get answers empty for a name lnkinfo did
 * not print.
 */
#include "support/lnkinfo.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/child_process.h"

namespace pelorin_test {

std::string LnkInfo::Get(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

bool LnkinfoAvailable() { return access("/usr/bin/lnkinfo", X_OK) == 0; }

std::optional<LnkInfo> ReadLnk(const std::string& host_path) {
  const RunResult run = Run("/usr/bin/lnkinfo", {host_path}, std::chrono::seconds(30));
  if (run.exit_code != 0) return std::nullopt;
  LnkInfo info;
  info.text = run.output;

  std::istringstream lines(info.text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t name_start = line.find_first_not_of("\t ");
    // Names are trimmed of tabs and spaces; a line such as " : x" has no name and is skipped.
    const size_t name_end = line.find_last_not_of("\t ", colon - 1);
    if (name_start >= colon || name_end == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only one leading space is dropped, so "Icon index : 0" gives "0".
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    info.fields.emplace(line.substr(name_start, name_end - name_start + 1), value);
  }
  return info;
}

}  // namespace pelorin_test
