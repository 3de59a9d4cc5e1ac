// The report client and transport against pelorin-backend on loopback. The SDK is process-wide,
// so one test walks through the back-end's answers in order with one client.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "report/lumora_client.h"
#include "report/lumora_logger.h"
#include "report/storage.h"
#include "report/transport_mgr.h"
#include "support/backend.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Journal entries of one event, in arrival order.
std::vector<nlohmann::json> Attempts(const pelorin_test::Backend& backend,
                                     const std::string& code) {
  std::vector<nlohmann::json> out;
  for (auto& e : backend.Requests(""))
    if (e.value("event_code", "") == code) out.push_back(e);
  return out;
}

// Threads of this process by nice value, read from the system.
std::map<int, int> ThreadsByNice() {
  std::map<int, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, std::stoi(task.path().filename().string()));
    if (errno == 0) ++out[nice];
  }
  return out;
}

TEST(LumoraClient, ReportsRetriesParksAndShutsDownInBoundedTime) {
  pelorin_test::TestMachine machine;
  pelorin_test::Backend backend;
  setenv("PELORIN_ANALYTICS_HOST",
         ("127.0.0.1:" + std::to_string(backend.analytics_port())).c_str(), 1);
  const std::string log_path = "C:\\sdk\\lumora_report.log";
  machine.machine().CreateDirectories("C:\\sdk");

  LumoraConfig config;
  config.app_key = kAppKey;
  config.debug = true;  // the debug key and the SDK log
  config.db_dir = "C:\\db";
  config.load_interval_ms = 300;
  config.log_path = log_path;
  LumoraClient::InitSDK(config);
  EXPECT_EQ(LumoraClient::config().app_key, kDebugAppKey);
  EXPECT_TRUE(TransportMgr::Instance().has_storage());
  EXPECT_EQ(TransportMgr::Instance().pool_size(), PoolSizeFor(std::thread::hardware_concurrency()));
  // The manager and every upload worker yield to the reporting threads; the caller keeps its level.
  {
    const int own = getpriority(PRIO_PROCESS, getpid());
    const int below = std::min(own + 5, 19);
    if (below != own) {
      const int expected = static_cast<int>(TransportMgr::Instance().pool_size()) + 1;
      // The manager lowers itself once the queue is open, just after InitSDK has returned.
      EXPECT_TRUE(pelorin_test::WaitFor([&] { return ThreadsByNice()[below] == expected; }, 5s))
          << ThreadsByNice()[below];
      EXPECT_GE(ThreadsByNice()[own], 1);
    }
  }
  LumoraClient::set_common_params({{"A3", "device"}, {"shared", "common"}, {"seq", "bogus"}});
  std::atomic<int> lazy_runs{0};
  LumoraClient::SetVolatileParams({{"shared", [] { return std::string("lazy"); }},
                                   {"lazy_count", [&] { return std::to_string(++lazy_runs); }}});

  // --- accepted: the parameter layers and the bookkeeping fields --------------------------------
  LumoraClient::Report(
      "first", {{"shared", "event"}, {"A3", "event"}, {"own", "x"}, {"gbk", "\xD6\xD0\xCE\xC4"}});
  LumoraClient::Report("first", {{"own", "y"}});
  ASSERT_TRUE(pelorin_test::WaitFor([&] { return Attempts(backend, "first").size() == 2; }));
  auto first = Attempts(backend, "first");
  std::sort(first.begin(), first.end(),
            [](auto& a, auto& b) { return a["params"]["seq"] < b["params"]["seq"]; });
  const auto& p0 = first[0]["params"];
  EXPECT_EQ(p0["shared"], "lazy");  // lazily computed beats common beats the event's own
  EXPECT_EQ(p0["seq"], "0");        // fixed fields beat common ones
  EXPECT_EQ(first[1]["params"]["seq"], "1");
  EXPECT_NE(first[0]["log_id"], first[1]["log_id"]);
  EXPECT_EQ(p0["log_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(p0["own"], "x");
  EXPECT_EQ(p0["gbk"], "中文");   // system code page text arrives as UTF-8
  EXPECT_EQ(p0["A3"], "device");  // common beats the event's own
  EXPECT_EQ(p0["log_version"], "1.1.2.1");
  EXPECT_EQ(p0["event_code"], "first");
  EXPECT_EQ(p0["report_count"], "0");
  EXPECT_EQ(first[0]["app_key"], kDebugAppKey);
  EXPECT_EQ(first[0]["event_time"], std::stoll(p0["event_time"].get<std::string>()));
  EXPECT_EQ(lazy_runs.load(), 2);

  // The journal prints readably.
  {
    const std::string command = std::string(PELORIN_BIN_DIR) +
                                "/pelorin-backend --print-analytics " +
                                backend.ready()["journal"].get<std::string>();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_NE(printed.find("first log_id=" + first[0]["log_id"].get<std::string>() +
                           " seq=0 reply=accept\n    A3 = device\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("2 analytics events"), std::string::npos) << printed;
  }

  // --- refused: three attempts in a row, parked, then one attempt per load ----------------------
  backend.PatchScenario({{"analytics", {{"reply", "refuse"}}}});
  LumoraClient::Report("refused", {});
  ASSERT_TRUE(pelorin_test::WaitFor([&] { return Attempts(backend, "refused").size() >= 4; }));
  auto refused = Attempts(backend, "refused");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(refused[i]["params"]["report_count"], std::to_string(i)) << i;
    EXPECT_EQ(refused[i]["log_id"], refused[0]["log_id"]);
  }

  // --- replies that prove nothing: retried, delivered once the back-end answers -----------------
  for (const char* reply : {"garbage", "close"}) {
    const std::string code = std::string("unproven_") + reply;
    backend.PatchScenario({{"analytics", {{"reply", reply}}}});
    LumoraClient::Report(code, {});
    ASSERT_TRUE(pelorin_test::WaitFor([&] { return Attempts(backend, code).size() >= 3; }))
        << reply;
    backend.PatchScenario({{"analytics", {{"reply", "accept"}}}});
    ASSERT_TRUE(pelorin_test::WaitFor([&] {
      for (auto& e : Attempts(backend, code))
        if (e["reply"] == "accept") return true;
      return false;
    })) << reply;
  }
  // Delivered rows are deleted; the refused event went out too once the back-end accepted.
  ASSERT_TRUE(pelorin_test::WaitFor([&] {
    SQLite::Database db(machine.HostPath(StoragePath("C:\\db", kDebugAppKey)),
                        SQLite::OPEN_READONLY);
    db.setBusyTimeout(2000);
    return db.execAndGet("SELECT COUNT(*) FROM lumora_events").getInt() == 0;
  }));
  EXPECT_EQ(Attempts(backend, "refused").back()["reply"], "accept");

  // --- shutdown against a back-end slower than every time-out is bounded ------------------------
  backend.PatchScenario({{"analytics", {{"reply", "accept"}, {"delay_ms", 8000}}}});
  LumoraClient::Report("slow", {});
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  TransportMgr::Instance().Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Reported after the manager left: kept on disk, parked, for the next run.
  LumoraClient::Report("after_shutdown", {});
  SQLite::Database db(machine.HostPath(StoragePath("C:\\db", kDebugAppKey)), SQLite::OPEN_READONLY);
  db.setBusyTimeout(2000);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM lumora_events WHERE event_code = "
                          "'after_shutdown' AND running = 0")
                .getInt(),
            1);

  // --- the SDK log ------------------------------------------------------------------------------
  Lumora::Logger::Instance().Stop();
  std::string log;
  ASSERT_EQ(machine.machine().ReadFile(log_path, &log), platform::kErrorSuccess);
  EXPECT_NE(log.find("sdk init debug:true, db path:C:\\db"), std::string::npos);
  EXPECT_NE(log.find("Live Debug Device Id: device"), std::string::npos);
  EXPECT_NE(log.find("[Info][lumora_client.cc:"), std::string::npos);
  // Each failed attempt is logged with its own count, although the next attempt is already
  // under way on a worker when the line is written.
  {
    std::vector<std::string> counts;
    const std::regex failed("Request_Failed, event_code=refused, .*report_count=([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), failed);
         it != std::sregex_iterator(); ++it)
      counts.push_back((*it)[1]);
    ASSERT_GE(counts.size(), 3u) << log;
    EXPECT_EQ(std::vector<std::string>(counts.begin(), counts.begin() + 3),
              (std::vector<std::string>{"1", "2", "3"}));
  }
  EXPECT_NE(log.find("Request_Succeed, event_code=first"), std::string::npos);
  EXPECT_NE(log.find(" End...\n"), std::string::npos);
}

TEST(LumoraClient, LogIdsAreUniqueUpperCaseVersion4Guids) {
  // Several threads, each past a refill of its share of random bytes.
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewLogId());
    });
  for (auto& thread : threads) thread.join();
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (const auto& list : ids)
    for (const auto& id : list) {
      EXPECT_TRUE(std::regex_match(id, guid)) << id;
      seen.insert(id);
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(LumoraLogger, RotatesPastTheLimitKeepingOneBackup) {
  pelorin_test::TestMachine machine;
  Lumora::Logger logger;
  logger.Configure(true, "C:\\log.txt", 10000);
  for (int i = 0; i < 400; ++i) {
    logger.Log(Lumora::kWarn, std::source_location::current(), std::string(100, 'x'));
    if (i % 50 == 0) logger.Flush();
  }
  logger.Stop();
  std::string text;
  ASSERT_EQ(machine.machine().ReadFile("C:\\log.txt", &text), platform::kErrorSuccess);
  EXPECT_LT(text.size(), 20000u);
  ASSERT_EQ(machine.machine().ReadFile("C:\\log.txt.bak", &text), platform::kErrorSuccess);
  EXPECT_GT(text.size(), 10000u);
  EXPECT_NE(text.find("[Warn][client_test.cc:"), std::string::npos);
  std::vector<platform::DirEntry> entries;
  machine.machine().ListDirectory("C:\\", &entries);
  int logs = 0;
  for (auto& e : entries) logs += e.name.rfind("log.txt", 0) == 0 ? 1 : 0;
  EXPECT_EQ(logs, 2);
  EXPECT_EQ(
      Lumora::Logger::FormatLine(Lumora::kError, "C:\\src\\a.cc", "F", 7, 12, 0, "m").substr(23),
      " [tid=12][Error][a.cc:F@:7] m");
}

}  // namespace
}  // namespace lumora
