// What a running install must survive, through the real PelorinInstaller.exe: pause, resume and
// cancel sent over IPC by the store stand-in during a rate-limited download, catalog archives whose
// members try to leave their directory, and the process killed at random moments and run again.

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr int kRate = 256 * 1024;  // bytes per second on each connection

// Bytes the downloader has written for `archive` so far: the allocated size of every file beside
// it whose name starts with the archive's (the target and the downloader's working files are
// written where the slices land, so unwritten ranges allocate nothing).
uint64_t WrittenBytes(const std::string& dir, const std::string& archive) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind(archive, 0) != 0) continue;
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// "2026-12-13T23:36:36.791Z" as a time point.
Clock::time_point ParseTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  int ms = 0;
  if (text.size() >= 23) ms = std::stoi(text.substr(20, 3));
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

class ControlE2eTest : public E2eTest {
 protected:
  // Starts the store stand-in with a script of InstallCtrl codes: {delay_ms, code} each.
  std::unique_ptr<Process> StartStore(const std::vector<std::pair<int, int>>& steps) {
    json script = json::array();
    for (const auto& [delay, code] : steps) {
      script.push_back({{"delay_ms", delay}, {"msg_id", 50002}, {"data", {{"code", code}}}});
    }
    const std::string file = WorkDir() + "/script.json";
    std::ofstream(file) << script.dump();
    return std::make_unique<Process>(std::string(PELORIN_BIN_DIR) + "/PelorinStore.exe",
                                     std::vector<std::string>{"--ipc-script", file},
                                     WorkDir() + "/store.txt");
  }
  // Send times of the store's InstallCtrl packets with `code` (Global namespace).
  std::vector<Clock::time_point> Sent(int code) const {
    std::vector<Clock::time_point> times;
    for (const json& e : PeerEvents("PelorinStore.exe", "ipc_sent")) {
      if (e.value("namespace", "") == "Global" && e["packet"]["data"].value("code", 0) == code) {
        times.push_back(ParseTime(e.value("time", "")));
      }
    }
    return times;
  }
};

TEST_F(ControlE2eTest, PauseAndResumeFromTheStoreHoldAndContinueTheDownload) {
  ServeCatalog({Entry("Pelorin", "Big.7z", 1)});
  backend_->SetFault("Big.7z", {{"rate", kRate}});
  std::unique_ptr<Process> installer = Start();
  ASSERT_TRUE(WaitFor([&] { return FileGets("Big.7z") > 0; }, std::chrono::minutes(2)));
  // Pause after 2 s of downloading, resume 12 s later.
  std::unique_ptr<Process> store = StartStore({{2000, 1}, {12000, 2}});

  const std::string dir = Host("C:\\PelorinData\\Component");
  std::vector<std::pair<Clock::time_point, uint64_t>> samples;
  while (installer->Running() && samples.size() < 20 * 60 * 4) {
    samples.emplace_back(Clock::now(), WrittenBytes(dir, "Pelorin.7z"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunResult run = installer->Wait(std::chrono::minutes(2));
  store->Wait(std::chrono::minutes(1));
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(Sent(1).size(), 1u);
  ASSERT_EQ(Sent(2).size(), 1u);
  const Clock::time_point paused = Sent(1)[0], resumed = Sent(2)[0];

  // Unpaused, the slices write their caches out every ~2 s at this rate; while paused (allowing
  // 1.5 s for the packet to take effect) not one byte is written, and afterwards writing goes on.
  uint64_t before = 0, held_first = 0, held_last = 0, after = 0;
  size_t held_samples = 0;
  Clock::time_point held_from{}, held_to{};
  for (const auto& [when, bytes] : samples) {
    if (when < paused) before = bytes;
    if (when > paused + std::chrono::milliseconds(1500) && when < resumed) {
      if (held_samples++ == 0) {
        held_first = bytes;
        held_from = when;
      }
      held_last = bytes;
      held_to = when;
    }
    if (when > resumed) after = std::max(after, bytes);
  }
  ASSERT_GE(held_to - held_from, std::chrono::seconds(4)) << "too few samples while paused";
  EXPECT_GT(held_first, 0u) << "nothing was written before the pause took effect";
  EXPECT_EQ(held_last, held_first) << "bytes were written while paused";
  EXPECT_GT(after, held_last) << "the download did not continue after resume";
  EXPECT_LE(before, held_first);
  EXPECT_EQ(Md5OfFile(Host("C:\\PelorinData\\Component\\Pelorin.7z")), Md5OfContent("Big.7z"));
  EXPECT_EQ(RegText(kUninstallKey, "DisplayName"), "Quorva");
}

TEST_F(ControlE2eTest, CancelFromTheStoreEndsTheInstallWithNothingHalfRegistered) {
  ServeCatalog({Entry("Pelorin", "Big.7z", 1)});
  backend_->SetFault("Big.7z", {{"rate", kRate}});
  std::unique_ptr<Process> installer = Start();
  ASSERT_TRUE(WaitFor([&] { return FileGets("Big.7z") > 0; }, std::chrono::minutes(2)));
  std::unique_ptr<Process> store = StartStore({{1500, 3}});
  RunResult run = installer->Wait(std::chrono::minutes(3));
  store->Wait(std::chrono::minutes(1));
  ASSERT_EQ(Sent(3).size(), 1u);
  // The cancelled download leaves no archive: the wait for it fails after about 5 s.
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(LogCount("file not found, Pelorin.7z"), 1u);
  EXPECT_EQ(LogCount("download fail"), 1u);
  EXPECT_TRUE(PeerEvents("Setup.exe", "start").empty());
  ExpectNothingRegistered();
}

// A cancel while a setup runs ends the setup and the run at once, instead of waiting for the setup
// (or its time-out); the run reports the cancel and leaves nothing registered.
TEST_F(ControlE2eTest, CancelFromTheStoreEndsARunningSetup) {
  ServeCatalog({Entry("Pelorin", "Hanging.7z", 1)});
  std::unique_ptr<Process> installer = Start();
  ASSERT_TRUE(
      WaitFor([&] { return !PeerEvents("Setup.exe", "start").empty(); }, std::chrono::minutes(3)));
  const pid_t setup = PeerEvents("Setup.exe", "start")[0].value("pid", 0);
  ASSERT_GT(setup, 0);
  std::unique_ptr<Process> store = StartStore({{0, 3}});
  RunResult run = installer->Wait(std::chrono::minutes(2));
  store->Wait(std::chrono::minutes(1));
  ASSERT_EQ(Sent(3).size(), 1u);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(LogCount("install cancelled, setup ended"), 1u);
  EXPECT_EQ(LogCount("install comps fail"), 1u);
  EXPECT_NE(kill(setup, 0), 0) << "the setup still runs";
  EXPECT_TRUE(PeerEvents("Setup.exe", "setup").empty());
  ExpectNothingRegistered();
}

// Each archive is the Pelorin archive plus one hostile member; extraction refuses it three times
// and the install fails, and nothing is ever written outside the extraction directory.
TEST_F(ControlE2eTest, HostileArchiveMembersNeverWriteOutsideTheirDirectory) {
  for (const char* file : {"EvilParent.7z", "EvilAbsolute.7z", "EvilLink.7z"}) {
    SCOPED_TRACE(file);
    TearDown();
    SetUp();
    ServeCatalog({Entry("Pelorin", file, 1)});
    RunResult run = Run();
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(LogCount("extract file fail, error code: "), 3u);
    EXPECT_TRUE(PeerEvents("Setup.exe", "start").empty());
    ExpectNothingRegistered();
    EXPECT_FALSE(fs::exists(EvilTarget()));
    for (const auto& entry : fs::recursive_directory_iterator(machine_->root())) {
      EXPECT_NE(entry.path().filename(), "evil") << entry.path();
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
    EXPECT_FALSE(fs::exists(fs::path(machine_->root()).parent_path() / "evil"));
  }
}

// The installer is killed (SIGKILL) at a random moment of each stage; the next run must end with
// a complete, working install. Set PELORIN_E2E_SEED to repeat a sequence of moments.
TEST_F(ControlE2eTest, KilledAtRandomMomentsTheNextRunCompletesTheInstall) {
  const char* seed_text = std::getenv("PELORIN_E2E_SEED");
  const unsigned seed = seed_text ? std::stoul(seed_text) : std::random_device()();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::cerr << "PELORIN_E2E_SEED=" << seed << "\n";

  struct Stage {
    std::string label;
    std::string pelorin_file;  // archive of the Pelorin component
    bool rate_limited;
    std::function<bool()> reached;
    int max_delay_ms;  // the kill comes 0..max_delay_ms after the stage was reached
  };
  auto setup_started = [this] { return !PeerEvents("Setup.exe", "start").empty(); };
  auto setups_done = [this](size_t n) {
    return [this, n] { return PeerEvents("Setup.exe", "setup").size() >= n; };
  };
  const std::vector<Stage> stages = {
      {"download", "Big.7z", true, [this] { return FileGets("Big.7z") > 0; }, 4000},
      {"extraction", "Big.7z", false,
       [this] { return Exists("C:\\PelorinData\\Component\\Pelorin"); }, 300},
      {"a setup", "Slow.7z", false, setup_started, 3000},
      {"the registry steps after the last setup", "Pelorin.7z", false, setups_done(3), 150},
  };
  for (const Stage& stage : stages) {
    const int delay = std::uniform_int_distribution<int>(0, stage.max_delay_ms)(random);
    SCOPED_TRACE(stage.label + ", " + std::to_string(delay) + " ms in");
    TearDown();
    SetUp();
    std::vector<json> components = DemoComponents();
    components[0]["file"] = stage.pelorin_file;
    ServeCatalog(components);
    if (stage.rate_limited) backend_->SetFault(stage.pelorin_file, {{"rate", kRate}});

    std::unique_ptr<Process> first = Start();
    ASSERT_TRUE(
        WaitFor([&] { return stage.reached() || !first->Running(); }, std::chrono::minutes(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    first->Kill(SIGKILL);
    RunResult killed = first->Wait(std::chrono::minutes(1));
    std::cerr << stage.label << ": first run "
              << (killed.exit_code == 128 + SIGKILL
                      ? "killed"
                      : "had ended with " + std::to_string(killed.exit_code))
              << " " << delay << " ms after the stage began\n";

    backend_->ClearFaults();
    ASSERT_EQ(Run().exit_code, 0);
    ExpectCompleteDemoInstall(stage.pelorin_file);
    // A setup the killed run had started may still be running; let it end inside this machine.
    for (const json& start : PeerEvents("Setup.exe", "start")) {
      const pid_t pid = start.value("pid", 0);
      WaitFor([pid] { return pid <= 0 || kill(pid, 0) != 0; }, std::chrono::seconds(30));
    }
  }
}

}  // namespace
}  // namespace e2e
