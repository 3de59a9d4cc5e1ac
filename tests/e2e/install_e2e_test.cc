// Silent installs through the real PelorinInstaller.exe: the demo catalog end to end, the reuse of
// archives already on disk, a download-only run followed by an install-only run, and the failures
// that a catalog, an archive or a setup can cause — each seen from outside (exit code, log,
// registry, files, the peers' and the back-end's journals).

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "e2e_fixture.h"
#include "support/test_util.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAreArray;

class InstallE2eTest : public E2eTest {};

TEST_F(InstallE2eTest, SilentInstallOfTheDemoCatalog) {
  RunResult run = Run();
  ASSERT_EQ(run.exit_code, 0);

  const std::vector<std::string> stages = {
      "request compinfo success",      "start download Pelorin",
      "download success Pelorin",      "start download PelorinBox",
      "download success PelorinBox",   "start download PlexaRuntime",
      "download success PlexaRuntime", "download success",
      "set pre registery success",     "start install Pelorin",
      "extract file success",          "execute setup success",
      "install success Pelorin",       "start install PelorinBox",
      "extract file success",          "execute setup success",
      "install success PelorinBox",    "start install PlexaRuntime",
      "extract file success",          "execute setup success",
      "install success PlexaRuntime",  "install comps success",
      "set post registery success"};
  EXPECT_THAT(LogLines(stages), ElementsAreArray(stages));

  // Each setup got exactly the option line, in catalog order.
  std::vector<std::string> setup_dirs;
  for (const json& start : PeerEvents("Setup.exe", "start")) {
    EXPECT_EQ(start["argv"], json(kSetupArgv));
  }
  for (const json& setup : PeerEvents("Setup.exe", "setup")) {
    EXPECT_EQ(setup.value("exit_code", -1), 0) << setup.dump();
    setup_dirs.push_back(setup.value("setup_dir", ""));
  }
  EXPECT_THAT(setup_dirs, ElementsAreArray({"C:\\PelorinData\\Component\\Pelorin",
                                            "C:\\PelorinData\\Component\\PelorinBox",
                                            "C:\\PelorinData\\Component\\PlexaRuntime"}));

  EXPECT_EQ(CatalogRequests(), 1u);
  for (const char* file : {"Pelorin.7z", "PelorinBox.7z", "PlexaRuntime.7z"}) {
    EXPECT_GE(FileGets(file), 1u) << file;
  }
  ExpectCompleteDemoInstall();

  // The silent front-end's analytics events reach the back-end, and no error event. What is
  // still queued when the installer's bounded shutdown ends goes out on a later run, which this
  // machine never has, so only what did arrive is checked beyond the first event.
  EXPECT_EQ(AnalyticsEvents("common_action", "start", 1).size(), 1u);
  EXPECT_LE(AnalyticsEvents("common_action", "complete", 1).size(), 1u);
  EXPECT_TRUE(AnalyticsEvents("dt_error", "", 0).empty());
}

// A host SDK splits the work: a download-only run, then an install-only run that works from the
// catalog the first run cached, without asking the back-end again. The SDK, listening for the
// progress broadcast, sees each stage's states in order for its product's record; the cached
// catalog lives from the first run until the second has installed.
TEST_F(InstallE2eTest, DownloadOnlyRunThenInstallOnlyRunFromTheCachedCatalog) {
  std::ofstream(machine_->root() + "/peers.json")
      << R"({"*": {"linger_ms": 0}, "HostSdk.exe": {"linger_ms": 600000}})";
  Process sdk(std::string(PELORIN_BIN_DIR) + "/HostSdk.exe",
              {"--product", "demo-sdk", "--ipc-namespace", "global"}, WorkDir() + "/sdk.txt");
  ASSERT_TRUE(WaitFor([&] { return !PeerEvents("HostSdk.exe", "ipc_receiving").empty(); },
                      std::chrono::minutes(1)));
  // The states received so far, each run of repeated progress states counted once.
  auto states = [&] {
    std::vector<std::string> seen;
    for (const json& e : PeerEvents("HostSdk.exe", "ipc_received")) {
      EXPECT_EQ(e["record"].value("pkgname", ""), "pcqrvsdk.predownload.demo-sdk");
      const std::string state = e["record"].value("status", "");
      if (seen.empty() || seen.back() != state) seen.push_back(state);
    }
    return seen;
  };
  const std::vector<std::string> download_states = {"INIT", "active", "complete"};
  std::vector<std::string> all_states = download_states;
  all_states.insert(all_states.end(), {"BeginInstall", "Installing", "Installed"});

  ASSERT_EQ(Run({}, {"--install-action", "1", "--sdk-product", "demo-sdk"}).exit_code, 0);
  EXPECT_EQ(CatalogRequests(), 1u);
  EXPECT_EQ(CachedCatalogKeys(),
            std::vector<std::string>{"oem.channel.client_update_info.2300200001"});
  EXPECT_TRUE(
      WaitFor([&] { return states().size() >= download_states.size(); }, std::chrono::seconds(10)));
  EXPECT_EQ(states(), download_states);
  for (const char* name : {"Pelorin", "PelorinBox", "PlexaRuntime"}) {
    EXPECT_EQ(Md5OfFile(Host(std::string("C:\\PelorinData\\Component\\") + name + ".7z")),
              Md5OfContent(std::string(name) + ".7z"));
  }
  EXPECT_TRUE(PeerEvents("Setup.exe", "start").empty());
  ExpectNothingRegistered(/*product_key_deleted=*/false);

  MarkJournal();
  ASSERT_EQ(Run({}, {"--install-action", "2", "--sdk-product", "demo-sdk"}).exit_code, 0);
  EXPECT_EQ(CatalogRequests(), 0u);
  for (const char* file : {"Pelorin.7z", "PelorinBox.7z", "PlexaRuntime.7z"}) {
    EXPECT_EQ(FileGets(file), 0u) << file;
  }
  ExpectCompleteDemoInstall();
  EXPECT_THAT(CachedCatalogKeys(), ::testing::IsEmpty());
  EXPECT_TRUE(
      WaitFor([&] { return states().size() >= all_states.size(); }, std::chrono::seconds(10)));
  EXPECT_EQ(states(), all_states);
}

// The downloader cannot even learn the file's size (its information requests are refused); the
// second transport fetches the archive and the install succeeds with result 0.
TEST_F(InstallE2eTest, SecondTransportRescuesAFailedDownload) {
  ServeCatalog({Entry("Pelorin", "Pelorin.7z", 1)});
  backend_->SetFault("Pelorin.7z", {{"fail_first", 2}});
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(LogCount("curl download error, code: "), 1u);
  EXPECT_EQ(LogCount("winhttp download error"), 0u);
  EXPECT_EQ(LogCount("download success Pelorin"), 1u);
  EXPECT_EQ(Md5OfFile(Host("C:\\PelorinData\\Component\\Pelorin.7z")), Md5OfContent("Pelorin.7z"));
  EXPECT_EQ(RegText(kUninstallKey, "DisplayName"), "Quorva");
}

// Every failure ends with its result code as the exit code and the silent front-end's failure line,
// and leaves nothing registered. The result and detail codes of each pipeline step are checked
// in-process (tests/impl/install_test.cc); here the failures that need a whole process (the
// command line, the service answers, the setup time-out from the environment) or show the codes
// as the exit code and the failure line.
TEST_F(InstallE2eTest, FailuresEndWithTheirResultCodeAndNothingRegistered) {
  struct Case {
    std::string label;
    std::vector<json> components;
    json scenario_patch;  // merged into the scenario (service overrides)
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::pair<std::string, size_t>> log;  // text and how many lines hold it
    std::string codes;  // "<result>, detail codes <0> <1> <2> <3>" as the run logs them, if given
    std::vector<std::pair<std::string, std::string>> env;  // set for this run only
  };
  const std::vector<Case> cases = {
      {"catalog request refused on both transports",
       {Entry("Pelorin", "Pelorin.7z", 1)},
       {{"responses", {{"catalog", {{"status", 500}, {"body", "down"}}}}}},
       {},
       1,
       {{"request compinfo fail", 1}}},
      {"catalog names a component that would leave its directory",
       {Entry("..\\evil", "Pelorin.7z", 1)},
       {},
       {},
       6,
       {{"request compinfo fail", 1}}},
      {"install-only run without an SDK product has no catalog",
       DemoComponents(),
       {},
       {"--install-action", "2"},
       6,
       {{"request compinfo fail", 1}}},
      {"catalog that selects no component for this machine",
       {Entry("PelorinBox", "PelorinBox.7z", 2)},
       {},
       {"--full-install", "0", "--sdk-product", "demo-sdk"},
       6,
       {{"request compinfo fail", 1}, {"start download", 0}, {"install comps success", 0}}},
      {"two components whose names differ only in case",
       {Entry("Pelorin", "Pelorin.7z", 1), Entry("pelorin", "PelorinBox.7z", 2)},
       {},
       {},
       6,
       {{"unusable catalog, component 1 \"pelorin\": the name repeats an earlier one", 1},
        {"request compinfo fail", 1},
        {"start download", 0}}},
      {"archive download fails on both transports",
       {Entry("Pelorin", "Pelorin.7z", 1)},
       {{"faults", {{"Pelorin.7z", {{"fail_first", 1000}, {"fail_status", 404}}}}}},
       {},
       2,
       {{"winhttp download error, httpcode 404, errorcode 0", 1}, {"download fail", 1}},
       "2, detail codes 31 0 404 0"},
      {"archive without Setup.exe",
       {Entry("Pelorin", "NoSetup.7z", 1)},
       {},
       {},
       3,
       {{"execute setup fail", 1}, {"install comps fail", 1}},
       "3, detail codes 2 0 0 0"},
      {"setup that outlives the configured time-out is ended",
       {Entry("Pelorin", "Slow.7z", 1)},
       {},
       {},
       3,
       {{"setup did not exit within 1 s and was ended", 1}, {"execute setup fail", 1}},
       "3, detail codes 1460 0 0 0",
       {{"PELORIN_SETUP_TIMEOUT", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ServeCatalog(c.components);
    if (!c.scenario_patch.empty()) backend_->PatchScenario(c.scenario_patch);
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    RunResult run = Run({}, c.arguments);
    for (const auto& [name, value] : c.env) unsetenv(name.c_str());
    EXPECT_EQ(run.exit_code, c.exit_code);
    for (const auto& [text, count] : c.log) EXPECT_EQ(LogCount(text), count) << text;
    if (!c.codes.empty()) {
      EXPECT_EQ(LogCount("install failed, result code " + c.codes), 1u) << c.codes;
    }
    ExpectNothingRegistered();
  }
  // Failed runs report error events carrying their result codes (one per run at most; one still
  // queued at the end of a run's bounded shutdown would only go out on a later run).
  std::vector<json> errors = AnalyticsEvents("dt_error", "", cases.size());
  EXPECT_GE(errors.size(), 1u);
  EXPECT_LE(errors.size(), cases.size());
  std::multiset<std::string> expected;
  for (const Case& c : cases) expected.insert(std::to_string(c.exit_code));
  for (const json& e : errors) {
    const std::string code = e["params"].value("error_code", "");
    EXPECT_GT(expected.count(code), 0u) << code;
  }
}

// The data drive D: is a real 6 MiB volume; Big.7z (over 8 MiB) fills it whether it is downloaded
// there or extracted there. A failed run gives the space back: no partial archive, no partial
// member.
TEST_F(InstallE2eTest, FullDataDriveFailsAndLeavesNoPartialFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    int exit_code;
    std::string log;  // a line the failure logs
  };
  const std::vector<Case> cases = {
      {"the archive is downloaded to the full drive (both transports)",
       {},
       2,
       "winhttp download error, httpcode 200, errorcode 112"},
      {"the archive is extracted to the full drive",
       {"--download-directory", "C:\\Downloads"},
       3,
       "extract file fail, error code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const std::string disk = machine_->root() + "/drives/d";
    fs::create_directories(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=6m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
      std::string path;
      ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // D: looks like the roomiest drive, so the product's data (and its downloads) go there.
    json facts = json::parse(pelorin_test::ReadWholeFile(machine_->root() + "/machine.json"));
    facts["drives"]["D"] = facts["drives"]["C"];
    facts["drives"]["D"]["path"] = "drives/d";
    facts["drives"]["D"]["disk"] = 1;
    facts["drives"]["D"]["free_bytes"] = uint64_t{500} << 30;
    facts["drives"]["C"]["free_bytes"] = uint64_t{10} << 30;
    std::ofstream(machine_->root() + "/machine.json") << facts.dump();
    ServeCatalog({Entry("Pelorin", "Big.7z", 1)});

    RunResult run = Run({}, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_GE(LogCount(c.log), 1u) << c.log;
    ExpectNothingRegistered();
    for (const auto& entry : fs::recursive_directory_iterator(disk)) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was left on the full drive";
    }
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(disk.c_str(), &vfs), 0);
    EXPECT_GT(vfs.f_bavail * 10, vfs.f_blocks * 9) << "the drive is still full";
  }
}

}  // namespace
}  // namespace e2e
