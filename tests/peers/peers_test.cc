// The peer stand-ins, started in a fresh machine the way the installer starts them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "common/registry.h"
#include "peer_journal.h"
#include "platform/current_machine.h"
#include "platform/text.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelorin_test::TestMachine;

const std::string kBin = PELORIN_BIN_DIR;

// The journal without the IPC entries of the peers that sit on a channel.
std::vector<json> PeerJournal(const TestMachine& m) {
  std::vector<json> entries;
  // Each entry whose "event" begins with "ipc_" is dropped, since rfind with position 0 is a
  // prefix test. An entry without an "event" reads as "" and is kept.
  for (json& e : peers_test::PeerJournal(m)) {
    if (e.value("event", "").rfind("ipc_", 0) != 0) entries.push_back(std::move(e));
  }
  return entries;
}

// Copies a built stand-in into the machine (keeping its execute bit) and returns its
// Windows-form path.
std::string Install(TestMachine& m, const std::string& built, const std::string& windows_path) {
  const std::string host = m.HostPath(windows_path);
  fs::create_directories(fs::path(host).parent_path());
  fs::copy_file(kBin + "/" + built, host, fs::copy_options::overwrite_existing);
  return windows_path;
}

// Starts a program through the machine and expects StartProcess to succeed (0). It returns the
// exit code StartProcess reports; the code starts at 0, so a call that writes none yields 0. With
// wait false it returns while the program still runs.
uint32_t Start(TestMachine& m, const std::string& file, const std::string& parameters,
               bool wait = true) {
  platform::StartOptions options;
  options.file = file;
  options.parameters = parameters;
  options.wait = wait;
  uint32_t exit_code = 0;
  EXPECT_EQ(m.machine().StartProcess(options, &exit_code), 0u) << file;
  return exit_code;
}

// Runs a host command with the machine in its environment; returns its output and exit status.
std::pair<std::string, int> RunHost(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, so WEXITSTATUS extracts the command's own exit code from it.
  int status = pclose(pipe);
  return {out, WEXITSTATUS(status)};
}

// Each test gets its own TestMachine, so journals, files and registry never carry over between
// tests.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started peers end at once unless a test asks otherwise.
    std::ofstream(machine_.root() + "/peers.json") << json{{"*", {{"linger_ms", 0}}}}.dump();
  }
  TestMachine machine_;
};

// --- command lines ------------------------------------------------------------------------------

TEST_F(PeersTest, PeersJournalExactlyTheCommandLineTheyGot) {
  // Install returns the Windows-form path, so the same string serves as the program to start.
  const std::string store =
      Install(machine_, "PelorinStore.exe",
              "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5\\PelorinStore.exe");
  const std::string launcher =
      Install(machine_, "PelorinLauncher.exe",
              "C:\\Program Files\\Veltrix\\Pelorin\\Application\\PelorinLauncher.exe");
  // The URL holds percent escapes and '&' yet must arrive as a single argument, because it is
  // quoted as a whole.
  const std::string url =
      "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&report_info="
      "%7B%22source_id%22%3A%22%22%7D&silent=1";
  struct Case {
    std::string program;
    std::string parameters;  // as the installer's command-line builder writes them
    std::vector<std::string> argv;
  } cases[] = {
      {store,
       "--from \"1002\" --pseudo-protocol \"" + url + "\" --silent \"\" ",
       {"--from", "1002", "--pseudo-protocol", url, "--silent", ""}},
      {launcher,
       "--from \"2\" --launch-proc-name \"PelorinStore.exe\" ",
       {"--from", "2", "--launch-proc-name", "PelorinStore.exe"}},
      {launcher,
       "\"pelorin://app/x?pkgname=com.a&silent=1\"",
       {"pelorin://app/x?pkgname=com.a&silent=1"}},
      // Doubled backslashes stay doubled (no quote follows them); escaped quotes and UTF-8 pass.
      {launcher,
       "--from \"D:\\\\Games\\\\装\" --launch-proc-name \"say \\\"hi\\\"\" ",
       {"--from", "D:\\\\Games\\\\装", "--launch-proc-name", "say \"hi\""}},
  };
  // Every case appends to the same journal, so the last two entries always belong to the run just
  // made: its start entry, then its exit entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    EXPECT_EQ(Start(machine_, c.program, c.parameters), 0u);
    auto journal = PeerJournal(machine_);
    ASSERT_GE(journal.size(), 2u);
    const json& start = journal[journal.size() - 2];
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(start["argv"], c.argv);
    EXPECT_TRUE(start["errors"].empty()) << start.dump();
    EXPECT_EQ(journal.back()["event"], "exit");
  }
  // Entry 0 is the first case's start, which is the store, because the cases run in order. Its
  // options are keyed without the leading dashes, and --silent "" gives an empty value.
  const json store_start = PeerJournal(machine_)[0];
  EXPECT_EQ(store_start["program"], "PelorinStore.exe");
  EXPECT_EQ(store_start["client_type"], 10001);
  EXPECT_EQ(store_start["options"]["pseudo-protocol"], url);
  EXPECT_EQ(store_start["options"]["silent"], "");
}

TEST_F(PeersTest, UnknownOptionsAreJournaledAsErrors) {
  const std::string store = Install(machine_, "PelorinStore.exe", "C:\\x\\PelorinStore.exe");
  // The expected errors follow the order of detection: --bogus is unknown, the second --from
  // repeats one already seen, and the final --silent has nothing after it to take as a value.
  Start(machine_, store, "--from \"1002\" --bogus \"1\" --from \"3\" --silent");
  const json start = PeerJournal(machine_)[0];
  EXPECT_EQ(start["errors"], json({"unknown option --bogus", "option --from given twice",
                                   "option --silent has no value"}));
}

TEST_F(PeersTest, StartedPeersStayVisibleForTheirLingerTime) {
  // This file replaces the one SetUp wrote. Only the store lingers (1500 ms) and ends with code 4;
  // the "*" entry keeps every other program at 0.
  std::ofstream(machine_.root() + "/peers.json") << json{
      {"*", {{"linger_ms", 0}}},
      {"PelorinStore.exe",
       {{"linger_ms", 1500}, {"exit_code", 4}}}}.dump();
  const std::string store = Install(machine_, "PelorinStore.exe", "C:\\x\\PelorinStore.exe");
  Start(machine_, store, "--from \"1002\" ", /*wait=*/false);
  auto running = [&] {
    for (const auto& p : machine_.machine().Processes()) {
      if (p.exe_name == "PelorinStore.exe") return true;
    }
    return false;
  };
  bool seen = false;
  // It polls for the process to appear, up to 100 × 10 ms, about 1 s.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = running();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  bool gone = false;
  // It polls up to 500 × 10 ms, about 5 s, which is comfortably longer than the 1500 ms linger.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !running();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  auto journal = PeerJournal(machine_);
  // A lingering run still journals exactly one start and one exit, and the exit entry carries the
  // exit_code from peers.json.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["exit_code"], 4);
}

// --- Setup.exe ----------------------------------------------------------------------------------

const char kOptionLine[] =
    "--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ";

class SetupTest : public PeersTest {
 protected:
  // An extracted Pelorin archive: Setup.exe, the programs it places, and `config` as setup.json.
  std::string Extract(const json& config) {
    const std::string dir = "C:\\PelorinData\\Component\\Pelorin";
    Install(machine_, "Setup.exe", dir + "\\Setup.exe");
    Install(machine_, "PelorinStore.exe", dir + "\\PelorinStore.exe");
    Install(machine_, "PelorinLauncher.exe", dir + "\\PelorinLauncher.exe");
    Install(machine_, "Uninstall.exe", dir + "\\Uninstall.exe");
    EXPECT_EQ(machine_.machine().WriteFile(dir + "\\setup.json", config.dump()), 0u);
    return dir + "\\Setup.exe";
  }

  static json PelorinConfig() {
    return {{"type", 1},
            {"version", "2.1.0.5"},
            {"files",
             {{{"to", "{version_dir}\\PelorinStore.exe"}, {"from", "PelorinStore.exe"}},
              {{"to", "{version_dir}\\Pelorin.exe"}, {"text", "main program"}},
              {{"to", "{component_dir}\\PelorinLauncher.exe"}, {"from", "PelorinLauncher.exe"}},
              {{"to", "{component_dir}\\Uninstall.exe"}, {"from", "Uninstall.exe"}}}}};
  }
};

TEST_F(SetupTest, PelorinSetupMakesTheProductInstalled) {
  ProductPaths before;
  before.Init("Pelorin");
  // A fresh machine has no product installed, so the later checks show the setup alone made it
  // installed.
  EXPECT_FALSE(before.IsProductInstalled());

  const std::string setup = Extract(PelorinConfig());
  EXPECT_EQ(Start(machine_, setup, kOptionLine), 0u);

  ProductPaths after;
  after.Init("Pelorin");
  // Version(1) and ComponentDir(1) look up component type 1, the "type" in PelorinConfig.
  EXPECT_EQ(after.Version(1), "2.1.0.5");
  EXPECT_TRUE(after.IsProductInstalled());
  const std::string app = after.ComponentDir(1);
  EXPECT_EQ(app, "C:\\Program Files\\Veltrix\\Pelorin\\Application");
  // The placed store is still a program: it starts and journals.
  EXPECT_EQ(Start(machine_, after.ComponentVersionDir(1) + "\\PelorinStore.exe", "--from \"1\" "),
            0u);
  EXPECT_NE(machine_.machine().GetAttributes(app + "\\Uninstall.exe"),
            platform::kInvalidFileAttributes);

  // Entry 0 is Setup.exe's start and entry 1 its setup record. The store started afterwards
  // appends later entries, hence ASSERT_GE rather than an exact size.
  auto journal = PeerJournal(machine_);
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0]["program"], "Setup.exe");
  EXPECT_EQ(journal[0]["argv"], json({"--install", "1", "--no-create-desktop-link", "1",
                                      "--no-create-start-menu-link", "1"}));
  const json& setup_entry = journal[1];
  EXPECT_EQ(setup_entry["event"], "setup");
  EXPECT_EQ(setup_entry["exit_code"], 0);
  EXPECT_EQ(setup_entry["registered"], "HKLM\\SOFTWARE\\Veltrix\\Pelorin\\Pelorin");
  // service is true because the command line has no --no-create-service, and desktop_link is false
  // because of --no-create-desktop-link "1". The four files match the four entries of
  // PelorinConfig.
  EXPECT_EQ(setup_entry["service"], true);
  EXPECT_EQ(setup_entry["desktop_link"], false);
  EXPECT_EQ(setup_entry["files"].size(), 4u);
}

TEST_F(SetupTest, OtherComponentTypesRegisterUnderTheirKeys) {
  const std::string setup = Extract({{"type", 2}, {"version", "5.0.0.1"}});
  // Adding --no-create-service with an empty value still turns the service off, as the journaled
  // false shows.
  EXPECT_EQ(Start(machine_, setup, std::string(kOptionLine) + "--no-create-service \"\" "), 0u);
  EXPECT_EQ(
      registry::ReadText(platform::Hive::kLocalMachine, "SOFTWARE\\PelorinBox", "Version", ""),
      "5.0.0.1");
  EXPECT_EQ(PeerJournal(machine_).back()["service"], false);
}

// Every case runs on the same machine, and each Extract overwrites setup.json. Bad command lines
// expect 87, a missing setup.json 2, and a bad or mistyped configuration 13.
TEST_F(SetupTest, FailuresGiveWindowsExitCodesAndRegisterNothing) {
  json climbing = PelorinConfig();
  climbing["files"].push_back({{"to", "{data_dir}\\..\\escaped.txt"}, {"text", "x"}});
  json missing_type = {{"version", "1"}};
  struct Case {
    const char* name;
    json config;  // null: no setup.json
    std::string parameters;
    uint32_t exit_code;
  } cases[] = {
      {"no --install", PelorinConfig(), "--no-create-desktop-link \"1\" ", 87},
      {"install not 1", PelorinConfig(), "--install \"0\" ", 87},
      {"unknown option", PelorinConfig(), std::string(kOptionLine) + "--quiet \"1\" ", 87},
      {"asked to fail", json{{"type", 1}, {"version", "2.1.0.5"}, {"exit_code", 3}}, kOptionLine,
       3},
      {"no setup.json", nullptr, kOptionLine, 2},
      {"setup.json without type", missing_type, kOptionLine, 13},
      // Mistyped optional members: a bad configuration, not a crash of the setup.
      {"sleep_ms is text", json{{"type", 1}, {"version", "1"}, {"sleep_ms", "10"}}, kOptionLine,
       13},
      {"exit_code is text", json{{"type", 1}, {"version", "1"}, {"exit_code", "3"}}, kOptionLine,
       13},
      {"register is a number", json{{"type", 1}, {"version", "1"}, {"register", 1}}, kOptionLine,
       13},
      {"files is an object", json{{"type", 1}, {"version", "1"}, {"files", json::object()}},
       kOptionLine, 13},
      {"a file entry is text", json{{"type", 1}, {"version", "1"}, {"files", {"x"}}}, kOptionLine,
       13},
      {"to is a number",
       json{{"type", 1}, {"version", "1"}, {"files", {{{"to", 5}, {"text", "x"}}}}}, kOptionLine,
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Extract always writes a setup.json, so the null case writes an empty object and then removes
    // the file.
    const std::string setup = Extract(c.config.is_null() ? json::object() : c.config);
    if (c.config.is_null()) {
      machine_.machine().RemoveFile("C:\\PelorinData\\Component\\Pelorin\\setup.json");
    }
    EXPECT_EQ(Start(machine_, setup, c.parameters), c.exit_code);
    // ReadText returns the given default "none" when the value is absent. This shows that no
    // failure, not even the requested exit code 3, registered the version.
    EXPECT_EQ(registry::ReadText(platform::Hive::kLocalMachine,
                                 "SOFTWARE\\Veltrix\\Pelorin\\Pelorin", "Version", "none"),
              "none");
    // The setup's own journal record must agree with the process exit code.
    EXPECT_EQ(PeerJournal(machine_).back()["exit_code"], c.exit_code);
  }
  // A file that would land outside the product directories stops the setup.
  const std::string setup = Extract(climbing);
  // "{data_dir}\\..\\" climbs out of the data directory. The setup must refuse with 13, and the
  // check confirms nothing was written at C:\escaped.txt.
  EXPECT_EQ(Start(machine_, setup, kOptionLine), 13u);
  EXPECT_EQ(machine_.machine().GetAttributes("C:\\escaped.txt"), platform::kInvalidFileAttributes);
}

// --- wmic, dxdiag -------------------------------------------------------------------------------

TEST(WmicTest, AnswersInWmicShape) {
  // pinned is never read, but it must stay alive, since the wmic commands reach its machine
  // through the environment. The hypervisor and board answers come from these pinned values.
  TestMachine pinned({{"hypervisor_present", true}, {"board_vendor", "ASUSTeK COMPUTER INC."}});
  auto [hv, hv_code] = RunHost(kBin + "/wmic.exe path Win32_ComputerSystem get HypervisorPresent");
  EXPECT_EQ(hv_code, 0);
  // Lines end in "\r\r\n". A column is the longer of header and value plus two spaces:
  // "HypervisorPresent" has 17 characters, so the width is 19, and "TRUE" is padded with 15
  // spaces.
  EXPECT_EQ(hv, "HypervisorPresent  \r\r\nTRUE               \r\r\n\r\r\n");
  auto [board, board_code] = RunHost(kBin + "/wmic.exe BaseBoard get Manufacturer");
  EXPECT_EQ(board_code, 0);
  // Both lines are as wide as the longer text plus two spaces.
  EXPECT_EQ(board,
            "Manufacturer" + std::string(11, ' ') + "\r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n");
  EXPECT_NE(RunHost(kBin + "/wmic.exe cpu get Name").second, 0);
}

TEST(WmicTest, HypervisorFollowsTheHostWhenNotPinned) {
  TestMachine plain;
  const std::string cpuinfo = pelorin_test::ReadWholeFile("/proc/cpuinfo");
  // The leading space matches the whole word "hypervisor" in the host's flags line. The lowercase
  // query below also shows that class and property names match regardless of case.
  const bool host_flag = cpuinfo.find(" hypervisor") != std::string::npos;
  auto [out, code] = RunHost(kBin + "/wmic.exe path win32_computersystem get hypervisorpresent");
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(host_flag ? "TRUE" : "FALSE"), std::string::npos) << out;
}

// Reads a report the way the installer's graphics probe does.
std::vector<std::vector<std::string>> ReadDisplayDevices(const std::string& report) {
  // Takes the text after the first ':' and trims leading spaces and trailing spaces or '\r'.
  // Without a ':', find gives npos, npos + 1 wraps to 0, and the whole line is kept.
  auto after = [](const std::string& line) {
    std::string v = line.substr(line.find(':') + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    return v;
  };
  std::vector<std::vector<std::string>> devices;
  std::istringstream in(report);
  std::string line;
  // Lines before the "Display Devices" header are skipped, and reading stops at "Sound Devices".
  // Each "Card name:" opens a device, and later fields attach to the most recent one. Fields
  // before the first card are ignored.
  bool in_display = false;
  while (std::getline(in, line)) {
    if (!in_display) {
      in_display = line.find("Display Devices") != std::string::npos;
      continue;
    }
    if (line.find("Sound Devices") != std::string::npos) break;
    if (line.find("Card name:") != std::string::npos) devices.push_back({after(line)});
    if (devices.empty()) continue;
    if (line.find("Manufacturer:") != std::string::npos) devices.back().push_back(after(line));
    if (line.find("Driver Version:") != std::string::npos) devices.back().push_back(after(line));
    // Only the part before the first comma is kept. A date such as "9/3/2019 5:00:00 PM" has no
    // comma and passes whole.
    if (line.find("Driver Date/Size:") != std::string::npos) {
      std::string v = after(line);
      devices.back().push_back(v.substr(0, v.find(',')));
    }
  }
  return devices;
}

TEST(DxdiagTest, ReportListsDisplayDevicesInTheMachine) {
  TestMachine m({{"display_devices",
                  {{{"card_name", "NVIDIA GeForce GTX 1060 6GB"},
                    {"manufacturer", "NVIDIA"},
                    {"driver_version", "27.21.14.5671"},
                    {"driver_date", "10/12/2020 8:00:00 AM"}},
                   {{"card_name", "Intel(R) UHD Graphics 630"},
                    {"manufacturer", "Intel Corporation"},
                    {"driver_version", "26.20.100.7262"},
                    {"driver_date", "9/3/2019 5:00:00 PM"}}}}});
  const std::string report = "C:\\Users\\user\\AppData\\Local\\Temp\\app_dxdiag.log";
  // The Temp directory must exist before dxdiag can write its report there.
  ASSERT_EQ(m.machine().CreateDirectories("C:\\Users\\user\\AppData\\Local\\Temp"), 0u);
  // Single quotes stop the host shell from treating the backslashes of the Windows path as
  // escapes.
  EXPECT_EQ(RunHost(kBin + "/dxdiag.exe /t '" + report + "'").second, 0);
  auto devices = ReadDisplayDevices(pelorin_test::ReadWholeFile(m.HostPath(report)));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (std::vector<std::string>{"NVIDIA GeForce GTX 1060 6GB", "NVIDIA",
                                                  "27.21.14.5671", "10/12/2020 8:00:00 AM"}));
  EXPECT_EQ(devices[1][0], "Intel(R) UHD Graphics 630");
  EXPECT_EQ(devices[1][3], "9/3/2019 5:00:00 PM");
}

// With no pinned devices the report describes the host. Only its shape is checked: at least one
// device with all four fields and a non-empty name.
TEST(DxdiagTest, HostReportHasAtLeastOneCompleteDevice) {
  TestMachine m;
  ASSERT_EQ(m.machine().CreateDirectories("C:\\Temp"), 0u);
  EXPECT_EQ(RunHost(kBin + "/dxdiag.exe /t 'C:\\Temp\\d.log'").second, 0);
  auto devices = ReadDisplayDevices(pelorin_test::ReadWholeFile(m.HostPath("C:\\Temp\\d.log")));
  ASSERT_GE(devices.size(), 1u);
  EXPECT_EQ(devices[0].size(), 4u);
  EXPECT_FALSE(devices[0][0].empty());
  // Without /t and a report path, dxdiag must exit nonzero.
  EXPECT_NE(RunHost(kBin + "/dxdiag.exe").second, 0);
}

// --- tovik.dll ----------------------------------------------------------------------------------

TEST(TovikTest, ExportsInitialiseThenGiveAStableIdentifier) {
  TestMachine m;
  // RTLD_NOW resolves every symbol at load time, so an unresolved import fails here with dlerror's
  // message and not at a later call.
  void* lib = dlopen((kBin + "/tovik.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using A1 = int (*)(const char*, int, const char*, const char*, const char*, int);
  using B = int (*)(const char*, char*, int);
  auto a1 = reinterpret_cast<A1>(dlsym(lib, "a1"));
  auto b = reinterpret_cast<B>(dlsym(lib, "b"));
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(b, nullptr);
  // 70 bytes hold the 36-character result plus its terminator, while the 10-byte call below is too
  // small for it.
  char out[70] = {};
  // The calls below check, in order: a call before any successful a1, an a1 with an empty key, a
  // different key, a buffer that is too short, and a repeated a1 that must leave the result
  // unchanged.
  EXPECT_NE(b("7QK2RVNA9XJ4HPTW", out, 70), 0);  // before a1
  EXPECT_NE(a1("", 0, "", "", "", 0), 0);
  EXPECT_EQ(a1("7QK2RVNA9XJ4HPTW", 0, "", "", "", 0), 0);
  EXPECT_NE(b("OTHERKEY", out, 70), 0);
  EXPECT_NE(b("7QK2RVNA9XJ4HPTW", out, 10), 0);
  ASSERT_EQ(b("7QK2RVNA9XJ4HPTW", out, 70), 0);
  const std::string first = out;
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first.rfind("t36-", 0), 0u);
  ASSERT_EQ(a1("7QK2RVNA9XJ4HPTW", 0, "", "", "", 0), 0);
  ASSERT_EQ(b("7QK2RVNA9XJ4HPTW", out, 70), 0);
  EXPECT_EQ(std::string(out), first);
  {
    // Scoped to this block, the second machine is destroyed before dlclose while the first is
    // still alive.
    TestMachine other;  // another machine on the same host gets another identifier
    ASSERT_EQ(a1("7QK2RVNA9XJ4HPTW", 0, "", "", "", 0), 0);
    ASSERT_EQ(b("7QK2RVNA9XJ4HPTW", out, 70), 0);
    EXPECT_NE(std::string(out), first);
  }
  dlclose(lib);
}

}  // namespace
