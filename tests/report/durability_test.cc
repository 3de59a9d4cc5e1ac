// Durability through real processes: a reporter sends events while the back-end refuses, is slow
// or is absent, gets SIGKILLed, and a second run against a healthy back-end delivers the rest.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/backend.h"
#include "support/child_process.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string kReporter = std::string(PELORIN_BIN_DIR) + "/pelorin-test-reporter";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "<n> <ms>" lines the reporter wrote: when each event's ReportEvent returned.
std::map<int, int64_t> Reported(const std::string& path) {
  std::map<int, int64_t> out;
  std::ifstream in(path);
  int n;
  long long ms;
  while (in >> n >> ms) out[n] = ms;
  return out;
}

struct Arrivals {
  std::map<int, std::set<std::string>> log_ids;  // event number → log ids seen accepted
  std::map<std::string, int> accepted;           // log id → accepted deliveries
  int Duplicates() const {
    int d = 0;
    for (const auto& [id, count] : accepted) d += count - 1;
    return d;
  }
};

Arrivals Accepted(const pelorin_test::Backend& backend) {
  Arrivals a;
  for (const auto& entry : backend.Requests("")) {
    if (entry.value("reply", "") != "accept" || entry.value("event_code", "") != "durability")
      continue;
    const std::string log_id = entry["log_id"];
    a.log_ids[std::stoi(entry["params"]["n"].get<std::string>())].insert(log_id);
    ++a.accepted[log_id];
  }
  return a;
}

void SetAnalyticsHost(int port) {
  setenv("PELORIN_ANALYTICS_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

// Waits until `done` or the deadline; the reporter runs meanwhile.
class Durability : public ::testing::Test {
 protected:
  pelorin_test::TestMachine machine_;
  std::string out_ = machine_.root() + "/reported.txt";
};

// While the back-end refuses (or answers slowly, past the time-outs) the reporter is killed at a
// random moment; every event reported at least a second before the kill arrives in the next run.
TEST_F(Durability, EventsReportedBeforeAKillArriveAfterARestart) {
  struct Case {
    const char* name;
    nlohmann::json analytics;
  } cases[] = {
      {"refusing", {{"reply", "refuse"}}},
      {"slow", {{"reply", "accept"}, {"delay_ms", 3500}}},
  };
  std::mt19937 random(std::random_device{}());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_);
    std::filesystem::remove_all(machine_.HostPath("C:\\lumora-test-db"));
    pelorin_test::Backend backend(nlohmann::json{{"analytics", c.analytics}});
    SetAnalyticsHost(backend.analytics_port());
    int64_t killed_at = 0;
    {
      // 1,000 events over about two seconds, killed somewhere between 0.5 s and 3 s in.
      pelorin_test::ChildProcess reporter({kReporter, "1000", "2000", out_, "60000"}, {.stdin_pipe = true, .output_file = {}});
      ASSERT_EQ(reporter.ReadLine(), "ready storage=1");
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(random)));
      killed_at = NowMs();
      reporter.Kill(SIGKILL);
      reporter.Wait();
    }
    const std::map<int, int64_t> reported = Reported(out_);
    std::set<int> must_arrive;
    for (const auto& [n, ms] : reported)
      if (ms <= killed_at - 1000) must_arrive.insert(n);

    backend.PatchScenario({{"analytics", {{"reply", "accept"}, {"delay_ms", 0}}}});
    pelorin_test::ChildProcess second({kReporter, "0", "0", out_, "120000"}, {.stdin_pipe = true, .output_file = {}});
    ASSERT_EQ(second.ReadLine(), "ready storage=1");
    const bool all = pelorin_test::WaitFor(
        [&] {
          Arrivals a = Accepted(backend);
          for (int n : must_arrive)
            if (!a.log_ids.count(n)) return false;
          return true;
        },
        120s);
    second.Kill(SIGKILL);
    Arrivals a = Accepted(backend);
    int missing = 0;
    for (int n : must_arrive) missing += a.log_ids.count(n) ? 0 : 1;
    EXPECT_TRUE(all);
    EXPECT_EQ(missing, 0);
    for (const auto& [n, ids] : a.log_ids) EXPECT_EQ(ids.size(), 1u) << "event " << n;
    std::printf("[%s] reported %zu, due %zu, arrived %zu, duplicate deliveries %d\n", c.name,
                reported.size(), must_arrive.size(), a.log_ids.size(), a.Duplicates());
  }
}

// With no back-end for the whole first run, the next run delivers everything.
TEST_F(Durability, BackEndDownForAWholeRun) {
  {
    // A port nobody listens on: bind one, note it, close it.
    pelorin_test::Backend gone;
    SetAnalyticsHost(gone.analytics_port());
  }
  {
    pelorin_test::ChildProcess reporter({kReporter, "1000", "0", out_, "500"}, {.stdin_pipe = true, .output_file = {}});
    ASSERT_EQ(reporter.ReadLine(), "ready storage=1");
    EXPECT_EQ(reporter.ReadLine(), "done");
    EXPECT_EQ(reporter.Wait(), 0);
  }
  EXPECT_EQ(Reported(out_).size(), 1000u);
  pelorin_test::Backend backend;
  SetAnalyticsHost(backend.analytics_port());
  pelorin_test::ChildProcess second({kReporter, "0", "0", out_, "120000"}, {.stdin_pipe = true, .output_file = {}});
  ASSERT_EQ(second.ReadLine(), "ready storage=1");
  EXPECT_TRUE(
      pelorin_test::WaitFor([&] { return Accepted(backend).log_ids.size() == 1000; }, 120s));
  second.Kill(SIGKILL);
  Arrivals a = Accepted(backend);
  EXPECT_EQ(a.log_ids.size(), 1000u);
  std::printf("delivered %zu, duplicate deliveries %d\n", a.log_ids.size(), a.Duplicates());
}

// A queue file that is not a database turns persistence off; events are still delivered and the
// reporter ends normally.
TEST_F(Durability, CorruptQueueFileOnlyTurnsPersistenceOff) {
  std::filesystem::create_directories(machine_.HostPath("C:\\lumora-test-db"));
  {
    std::ofstream corrupt(machine_.HostPath("C:\\lumora-test-db") + "/qd_7QK2RVNA9XJ4HPTW_0e.db");
    corrupt << std::string(8192, '\x5A');
  }
  pelorin_test::Backend backend;
  SetAnalyticsHost(backend.analytics_port());
  pelorin_test::ChildProcess reporter({kReporter, "20", "0", out_, "1500"}, {.stdin_pipe = true, .output_file = {}});
  EXPECT_EQ(reporter.ReadLine(), "ready storage=0");
  EXPECT_EQ(reporter.ReadLine(), "done");
  EXPECT_EQ(reporter.Wait(), 0);
  EXPECT_EQ(Accepted(backend).log_ids.size(), 20u);
}

}  // namespace
