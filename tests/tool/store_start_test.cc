// The store as the launches start it: the store stand-in is installed in the product's versioned
// directory of a fresh machine and journals the option line it received.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/global_config.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"
#include "tool/launch_market.h"

namespace market {
namespace {

// This reads peers.jsonl under the machine root, one JSON object per line, and keeps the
// PelorinStore.exe start entries in file order.
std::vector<nlohmann::json> StoreStarts(const std::string& root) {
  std::vector<nlohmann::json> starts;
  std::ifstream in(root + "/peers.jsonl");
  for (std::string line; std::getline(in, line);) {
    // With allow_exceptions set to false, parse returns a discarded value instead of throwing, and
    // that value fails is_object, so partial or malformed lines are skipped.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == "start" &&
        entry.value("program", "") == "PelorinStore.exe") {
      starts.push_back(entry);
    }
  }
  return starts;
}

TEST(StoreStartTest, HandOverAddsSilentUnlessTheStoreComesToTheFront) {
  pelorin_test::TestMachine machine;
  // Setting linger_ms to 0 under "*" applies to every peer, so each started store can end at once
  // and the next case starts a new store process.
  std::ofstream(machine.root() + "/peers.json") << R"({"*": {"linger_ms": 0}})";
  ProductPaths::Instance().Init("Pelorin");
  // The version is written before ComponentVersionDir is asked for, and the store is copied into
  // that directory.
  registry::WriteText(platform::Hive::kLocalMachine, "SOFTWARE\\Veltrix\\Pelorin\\Pelorin",
                      "Version", "2.1.0.5");
  const std::string dir = ProductPaths::Instance().ComponentVersionDir(1);
  // The built store program is read from PELORIN_BIN_DIR, copied into the machine and marked
  // executable so that the hand-over can start it.
  std::ifstream in(std::string(PELORIN_BIN_DIR) + "/PelorinStore.exe", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  platform::Machine& m = platform::Current();
  ASSERT_EQ(m.CreateDirectories(dir), 0u);
  ASSERT_EQ(m.WriteFile(dir + "\\PelorinStore.exe", program), 0u);
  ASSERT_EQ(m.SetExecutable(dir + "\\PelorinStore.exe", true), 0u);

  GlobalConfig& config = GlobalConfig::Instance();
  struct Case {
    int pullup_type;
    std::string url;
    nlohmann::json argv;
  };
  // pullup_type 1 brings the store to the front, so it gets no --silent; 2 and 0 both add --silent
  // with an empty value.
  const std::vector<Case> cases = {
      {1, "pelorin://a/1", {"--pseudo-protocol", "pelorin://a/1"}},
      {2, "pelorin://a/2", {"--pseudo-protocol", "pelorin://a/2", "--silent", ""}},
      {0, "pelorin://a/0", {"--pseudo-protocol", "pelorin://a/0", "--silent", ""}},
  };
  auto store_runs = [] {
    for (const platform::ProcessInfo& p : platform::Current().Processes()) {
      if (p.exe_name == "PelorinStore.exe") return true;
    }
    return false;
  };
  // One at a time: a store that still runs would get the next URL over IPC instead.
  for (size_t i = 0; i < cases.size(); ++i) {
    config.pullup_type = cases[i].pullup_type;
    HandProtocolToStore(cases[i].url);
    // This waits up to 400 × 50 ms = 20 s for the i+1-th start to be journaled and for the store
    // process to be gone.
    for (int wait = 0; wait < 400; ++wait) {
      if (StoreStarts(machine.root()).size() > i && !store_runs()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<nlohmann::json> starts = StoreStarts(machine.root());
    // Exactly i + 1 starts are required, so an extra start from this case would also fail.
    ASSERT_EQ(starts.size(), i + 1) << "pullup_type " << cases[i].pullup_type;
    EXPECT_EQ(starts[i]["argv"], cases[i].argv) << "pullup_type " << cases[i].pullup_type;
  }
  // pullup_type 0: the store window is not opened.
  config.pullup_type = 0;
  // With pullup_type 0 DirectlyLaunchMarket starts nothing, so after one second the count is still
  // three.
  DirectlyLaunchMarket();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a late start would show
  EXPECT_EQ(StoreStarts(machine.root()).size(), cases.size());
  // GlobalConfig is a single process-wide instance, so the value set here would otherwise carry
  // into later tests.
  config.pullup_type = 1;
}

}  // namespace
}  // namespace market
