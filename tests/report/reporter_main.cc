// pelorin-test-reporter: reports numbered events through the analytics SDK, the way the installer
// does, so that tests can kill it at any moment and check what reached the back-end.
//
//   pelorin-test-reporter COUNT INTERVAL_US OUT_FILE LINGER_MS [no-storage]
//
// Joins the machine in PELORIN_MACHINE; the endpoint is PELORIN_ANALYTICS_HOST. The queue lives
// in C:\lumora-test-db. After each ReportEvent returns it appends "<n> <unix ms>" to OUT_FILE
// (flushed), so the test knows what was reported when. Then it lingers LINGER_MS, shuts the
// transport down (bounded) and prints "done".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/current_machine.h"
#include "report/lumora_client.h"
#include "report/transport_mgr.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s COUNT INTERVAL_US OUT_FILE LINGER_MS [no-storage]\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int count = std::atoi(argv[1]);
  const int interval_us = std::atoi(argv[2]);
  FILE* out = std::fopen(argv[3], "a");
  const int linger_ms = std::atoi(argv[4]);
  const bool storage = !(argc > 5 && std::string(argv[5]) == "no-storage");

  lumora::LumoraConfig config;
  config.app_key = lumora::kAppKey;
  config.db_dir = "C:\\lumora-test-db";
  config.use_storage = storage ? 1 : 0;
  config.load_interval_ms = 100;  // drain a large backlog quickly
  lumora::LumoraClient::InitSDK(config);
  lumora::LumoraClient::set_common_params({{"A3", "reporter-device"}, {"biz_id", "Pelorin"}});
  std::printf("ready storage=%d\n", lumora::TransportMgr::Instance().has_storage() ? 1 : 0);
  std::fflush(stdout);

  for (int n = 0; n < count; ++n) {
    lumora::ReportEvent("durability", {{"n", std::to_string(n)}});
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (out != nullptr) {
      std::fprintf(out, "%d %lld\n", n, static_cast<long long>(now));
      std::fflush(out);
    }
    if (interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  lumora::TransportMgr::Instance().Shutdown();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
