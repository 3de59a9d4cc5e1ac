// The built installer in window mode: with install_mode 1 the window installs by itself on Qt's
// offscreen platform and its UI events reach pelorin-backend's analytics port with their
// parameters; without any display it stops before installing anything, naming the silent mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

class WindowE2eTest : public E2eTest {
 protected:
  void TearDown() override {
    unsetenv("QT_QPA_PLATFORM");
    E2eTest::TearDown();
  }
  std::string Output() const {
    std::ifstream in(WorkDir() + "/output.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(WindowE2eTest, WindowInstallsByItselfAndReportsWhatItShowed) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ServeCatalog(DemoComponents());
  RunResult result = Run({{"install_mode", 1}, {"app_id", ""}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << Output();
  EXPECT_EQ(LogCount("front-end: InstallWindow"), 1u);
  ExpectCompleteDemoInstall();

  // The start card's impressions are the window's first events; later ones arrive when the
  // bounded shutdown let them out, and then carry their parameters too.
  std::vector<json> shown = AnalyticsEvents("dt_imp", "", 1);
  ASSERT_GE(shown.size(), 1u);
  std::set<std::string> elements;
  for (const json& event : shown) {
    const json& params = event["params"];
    EXPECT_EQ(params.value("page_id", ""), "popup_install") << event.dump();
    EXPECT_EQ(params.value("new_install", ""), "1") << event.dump();
    EXPECT_EQ(params.value("channel_id", ""), "2300200001") << event.dump();
    EXPECT_TRUE(params.contains("installer_version")) << event.dump();
    elements.insert(params.value("card_id", "") + "/" + params.value("element_id", ""));
    if (params.value("element_id", "") == "authorize_option") {
      EXPECT_EQ(params.value("setup", ""), "disable");
    }
  }
  EXPECT_TRUE(elements.count("install_start_card/install_btn")) << json(elements).dump();
  for (const json& click : AnalyticsEvents("dt_clck", "", 0)) {
    const json& params = click["params"];
    if (params.value("element_id", "") == "complete_btn") {
      EXPECT_EQ(params.value("legacy", ""), "1");  // the automatic completion
    }
  }
  EXPECT_TRUE(AnalyticsEvents("dt_error", "", 0).empty());
}

TEST_F(WindowE2eTest, WithoutADisplayNothingIsInstalledAndTheSilentModeIsNamed) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  ServeCatalog(DemoComponents());
  RunResult result = Run({{"install_mode", 0}});
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);

  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.exit_code, 134) << "Qt aborted";
  std::string output = Output();
  EXPECT_THAT(output, HasSubstr("--mode 2"));
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(CatalogRequests(), 0u);
  ExpectNothingRegistered(false);
}

}  // namespace
}  // namespace e2e
