// Silent installs through the real PelorinInstaller.exe: the demo catalog end to end, the reuse of
// archives already on disk, a download-only run followed by an install-only run, and the failures
// that a catalog, an archive or a setup can cause — each seen from outside (exit code, log,
// registry, files, the peers' and the back-end's journals).

#include <gmock/gmock.h>

#include <filesystem>
#include <set>
#include <fstream>

#include "e2e_fixture.h"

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

TEST_F(InstallE2eTest, ArchiveOnDiskIsReusedWhenItsMd5MatchesAndFetchedAgainOtherwise) {
  const fs::path dir = Host("C:\\PelorinData\\Component");
  fs::create_directories(dir);
  fs::copy_file(ContentDir() + "/Pelorin.7z", dir / "Pelorin.7z");
  std::ofstream(dir / "PelorinBox.7z", std::ios::binary) << "an archive from some other version";

  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(FileGets("Pelorin.7z"), 0u);
  EXPECT_EQ(LogCount("already download md5 " + Md5OfContent("Pelorin.7z")), 1u);
  EXPECT_GE(FileGets("PelorinBox.7z"), 1u);
  EXPECT_EQ(LogCount("already download md5"), 1u);
  ExpectCompleteDemoInstall();
}

// A host SDK splits the work: a download-only run, then an install-only run that works from the
// catalog the first run cached, without asking the back-end again.
TEST_F(InstallE2eTest, DownloadOnlyRunThenInstallOnlyRunFromTheCachedCatalog) {
  ASSERT_EQ(Run({}, {"--install-action", "1", "--sdk-product", "demo-sdk"}).exit_code, 0);
  EXPECT_EQ(CatalogRequests(), 1u);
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
}

TEST_F(InstallE2eTest, CreateServiceZeroAddsItsOptionToTheSetupLine) {
  ServeCatalog({Entry("Pelorin", "Pelorin.7z", 1)});
  ASSERT_EQ(Run({{"create_service", 0}}).exit_code, 0);
  std::vector<json> starts = PeerEvents("Setup.exe", "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"],
            json({"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                  "--no-create-start-menu-link", "1"}));
  std::vector<json> setups = PeerEvents("Setup.exe", "setup");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].value("service", true), false);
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

// Every failure ends with its result code as the exit code and leaves nothing registered.
TEST_F(InstallE2eTest, FailuresEndWithTheirResultCodeAndNothingRegistered) {
  struct Case {
    std::string label;
    std::vector<json> components;
    json scenario_patch;  // merged into the scenario (service overrides)
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::pair<std::string, size_t>> log;  // text and how many lines hold it
    std::chrono::milliseconds at_least{0};
  };
  json wrong_md5 = Entry("Pelorin", "Pelorin.7z", 1);
  wrong_md5["md5"] = std::string(32, '0');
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
      {"downloaded archive does not match the catalog's MD5",
       {wrong_md5},
       {},
       {},
       7,
       {{"compare md5 fail, local md5 " + Md5OfContent("Pelorin.7z") + ", expect md5 " +
             std::string(32, '0'),
         1},
        {"download fail", 1}}},
      {"corrupt archive is tried three times",
       {Entry("Pelorin", "Corrupt.7z", 1)},
       {},
       {},
       3,
       {{"extract file fail, error code: ", 3}, {"install comps fail", 1}}},
      {"Pelorin archive without apk.ico",
       {Entry("Pelorin", "NoIcon.7z", 1)},
       {},
       {},
       9,
       {{"file not found, apk.ico", 1}, {"install comps fail", 1}},
       std::chrono::seconds(4)},
      {"setup exits with 5",
       {Entry("Pelorin", "Failing.7z", 1)},
       {},
       {},
       3,
       {{"execute setup fail", 1}, {"install comps fail", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ServeCatalog(c.components);
    if (!c.scenario_patch.empty()) backend_->PatchScenario(c.scenario_patch);
    RunResult run = Run({}, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    for (const auto& [text, count] : c.log) EXPECT_EQ(LogCount(text), count) << text;
    EXPECT_GE(run.elapsed, c.at_least);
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
  // The failing setup was started with the option line and its exit code was what failed it.
  std::vector<json> setups = PeerEvents("Setup.exe", "setup");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].value("exit_code", 0), 5);
}

}  // namespace
}  // namespace e2e
