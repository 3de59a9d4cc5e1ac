#pragma once

// Reading the peers' journal ("peers.jsonl" in the machine root) from a test.

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_machine.h"

namespace peers_test {

inline std::vector<nlohmann::json> PeerJournal(const pelorin_test::TestMachine& m) {
  std::ifstream in(m.root() + "/peers.jsonl", std::ios::binary);
  std::vector<nlohmann::json> entries;
  std::string line;
  // A line is written whole with one write, so a partly read journal never holds half a line.
  while (std::getline(in, line)) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// The entries of `journal` whose "event" is `event`.
inline std::vector<nlohmann::json> Events(const std::vector<nlohmann::json>& journal,
                                          const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const auto& e : journal) {
    if (e.value("event", "") == event) found.push_back(e);
  }
  return found;
}

// Polls the journal until `done` holds for it; the last journal read. The caller checks `done`
// again to fail with the journal in view.
inline std::vector<nlohmann::json> WaitForJournal(
    const pelorin_test::TestMachine& m,
    const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<nlohmann::json> journal = PeerJournal(m);
    if (done(journal) || std::chrono::steady_clock::now() > deadline) return journal;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace peers_test
