// The SDK window driven by control name on Qt's offscreen platform: the agreement gate of its
// confirm button, an install against pelorin-backend that marks the SDK install, creates the
// shortcuts, hands the protocol to the store stand-in and closes, an installed product going
// straight to the store, and the store's install states with their texts, engine names and the
// YeltApp exception.
#include "wrapper/sdk_window.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <fstream>

#include "common/global_config.h"
#include "common/product_paths.h"
#include "impl/install.h"
#include "ipc/client_type.h"
#include "pipeline_fixture.h"
#include "sys/utils.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "ui_test_support.h"
#include "wrapper/install_window.h"
#include "wrapper/shortcut.h"

namespace pipeline_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SdkWindowTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ui_test::StartQt();
    GlobalConfig& config = GlobalConfig::Instance();
    config.install_mode = 0;
    config.app_id.clear();
    config.display_name.clear();
    config.pseudo_protocol.clear();
    config.create_desktop_link = 1;
    config.create_start_menu_link = 1;
    // A store the window starts exits at once, so that every launch starts one of its own.
    std::ofstream(machine_->root() + "/peers.json") << R"({"*": {"linger_ms": 0}})";
  }
  void TearDown() override {
    window_.reset();
    PipelineTest::TearDown();
  }
  void Open() {
    window_ = std::make_shared<SdkWindow>();
    window_->Attach(std::make_unique<Install>(window_));
    ASSERT_TRUE(window_->Open());
  }
  ui::SkinWindow* w() { return window_->window(); }
  QString Text(const char* name) { return w()->Find<QLabel>(name)->text(); }
  int Bar() { return w()->Find<ui::ImageProgress>("installing_progress")->value(); }
  // The option lines the store stand-in was started with, once `count` starts are journaled.
  std::vector<nlohmann::json> StoreStarts(size_t count) {
    ui_test::WaitFor([&] { return PeerStartArgv("PelorinStore.exe").size() >= count; }, 20000);
    return PeerStartArgv("PelorinStore.exe");
  }

  std::shared_ptr<SdkWindow> window_;
};

TEST_F(SdkWindowTest, ConfirmWaitsForTheAgreement) {
  Open();
  EXPECT_EQ(Text("title_label"), "是否安装【Quorva】");
  EXPECT_EQ(Text("content_label"), "电脑上运行【Quorva】需由Quorva提供移动应用引擎服务");
  auto* confirm = w()->Find<ui::ImageButton>("confirm_btn");
  EXPECT_FALSE(confirm->isEnabled());
  ui_test::Click(w(), "authorize_option");
  EXPECT_TRUE(confirm->isEnabled());
  EXPECT_EQ(confirm->textColor(), QColor(0xff, 0xff, 0xff));
  EXPECT_EQ(confirm->CurrentImage(), "img/sdk_confirm_btn_normal.png");
  ui_test::Click(w(), "authorize_option");
  EXPECT_FALSE(confirm->isEnabled());
  EXPECT_EQ(confirm->CurrentImage(), "img/sdk_confirm_btn_disable.png");
}

TEST_F(SdkWindowTest, InstallMarksTheSdkInstallAndCloses) {
  backend_->SetScenario(Scenario({Entry("Pelorin", StoreArchive())}));
  GlobalConfig::Instance().display_name = "小游戏";
  const std::string protocol = "pelorin://app/open?pkg=com.example.game";
  GlobalConfig::Instance().pseudo_protocol = protocol;
  Open();
  ui_test::Click(w(), "authorize_option");
  ui_test::Click(w(), "confirm_btn");
  EXPECT_EQ(Text("title_label"), "手机游戏【小游戏】安装中");
  EXPECT_EQ(Text("content_label"), "移动应用引擎服务由Quorva提供");
  EXPECT_TRUE(w()->Find<QWidget>("sdk_installing_card")->isVisible());
  EXPECT_FALSE(w()->Find<QWidget>("sdk_start_card")->isVisible());
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }, 60000));
  EXPECT_EQ(GlobalConfig::Instance().result_code, 0);
  EXPECT_TRUE(utils::IsMarkSet("pcqrv.sdk.mark"));

  // The host's protocol reaches a newly started store ("silent": pullup_type is not 1), and
  // both shortcuts start the launcher.
  EXPECT_THAT(StoreStarts(1),
              ElementsAre(nlohmann::json({"--pseudo-protocol", protocol, "--silent", ""})));
  const std::string launcher = ProductPaths::Instance().ComponentDir(1) + "\\PelorinLauncher.exe";
  for (auto [folder, from] : {std::pair{platform::KnownFolder::kDesktop, 2},
                              std::pair{platform::KnownFolder::kCommonPrograms, 4}}) {
    auto info = ReadShortcut(folder, "Quorva.lnk");
    ASSERT_TRUE(info.has_value()) << from;
    EXPECT_EQ(info->Get("Local path"), launcher);
    EXPECT_THAT(info->Get("Command line arguments"),
                HasSubstr(fmt::format("--from \"{}\" ", from)));
  }
  EXPECT_TRUE(utils::IsMarkSet(shortcut::kDesktopLinkMark));
}

// The window manager's close (Alt+F4) is the close button's Quit, on the question and while the
// install runs: the pipeline stops and the window goes, nothing runs on unseen.
TEST_F(SdkWindowTest, SystemCloseQuitsAndStopsTheInstall) {
  Open();
  w()->close();
  EXPECT_TRUE(w()->closed());
  EXPECT_EQ(w()->result(), 1);
  EXPECT_TRUE(GlobalConfig::Instance().quit_requested);
  window_.reset();

  GlobalConfig::Instance().quit_requested = false;
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  backend_->SetFault("Pelorin.7z", {{"rate", 2000}});
  Open();
  ui_test::Click(w(), "authorize_option");
  ui_test::Click(w(), "confirm_btn");
  ASSERT_TRUE(ui_test::WaitFor([&] { return FileRequests("Pelorin.7z") > 0; }));
  w()->close();
  EXPECT_TRUE(w()->closed());
  EXPECT_EQ(w()->result(), 1);
  EXPECT_TRUE(GlobalConfig::Instance().quit_requested);
  // Stopped: destroying the window joins the pipeline promptly, and the install did not finish.
  window_.reset();
  EXPECT_NE(GlobalConfig::Instance().result_code, 0);
  EXPECT_FALSE(utils::IsMarkSet("pcqrv.sdk.mark"));
}

// With the product installed the window skips its question and hands the protocol to the
// store; it creates no shortcut and stays open for the store's messages.
TEST_F(SdkWindowTest, AlreadyInstalledGoesStraightToTheStore) {
  InstallProductWithStore();
  GlobalConfig::Instance().pullup_type = 1;
  GlobalConfig::Instance().pseudo_protocol = "pelorin://app/open?pkg=x";
  Open();
  EXPECT_TRUE(w()->Find<QWidget>("sdk_installing_card")->isVisible());
  EXPECT_FALSE(w()->Find<QWidget>("sdk_start_card")->isVisible());
  EXPECT_THAT(StoreStarts(1),
              ElementsAre(nlohmann::json({"--pseudo-protocol", "pelorin://app/open?pkg=x"})));
  EXPECT_FALSE(w()->closed());
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kDesktop), IsEmpty());
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kCommonPrograms), IsEmpty());
}

TEST_F(SdkWindowTest, StoreStatesShowTheAppOrTheEngine) {
  GlobalConfig::Instance().display_name = "小游戏";
  Open();
  struct Case {
    nlohmann::json data;
    bool handled;
    const char* label;
    int bar;
  };
  const Case cases[] = {
      {{{"state", "app_downloading"}, {"progress", "0.37"}, {"is_installing_engine", false}},
       true,
       "37.00% 正在下载小游戏，请稍后...",
       37},
      {{{"state", "app_downloading"}, {"progress", ""}, {"is_installing_engine", false}},
       true,
       "100.00% 正在下载小游戏，请稍后...",
       100},
      {{{"state", "app_downloading"},
        {"progress", "0.5"},
        {"is_installing_engine", true},
        {"app_type", 2}},
       true,
       "50.00% 正在下载Yelt小程序组件，请稍后...",
       50},
      {{{"state", "app_downloading"},
        {"progress", "0.25"},
        {"is_installing_engine", true},
        {"app_type", 1}},
       true,
       "25.00% 正在下载虚拟化组件，请稍后...",
       25},
      // An engine without its kind cannot be named.
      {{{"state", "app_downloading"}, {"progress", "0.9"}, {"is_installing_engine", true}},
       false,
       "25.00% 正在下载虚拟化组件，请稍后...",
       25},
      {{{"state", "app_download_complete"},
        {"progress", "1"},
        {"is_installing_engine", false},
        {"engine_name", "YeltApp"}},
       true,
       "正在安装小游戏，请稍后...",
       25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_->OnAppInstallState(ui_test::StorePacket(c.data)), c.handled) << c.data;
    ui_test::WaitFor([] { return false; }, 50);
    EXPECT_EQ(Text("installing_precent_label"), c.label) << c.data;
    EXPECT_EQ(Bar(), c.bar) << c.data;
  }
  EXPECT_FALSE(w()->closed());  // the YeltApp engine only changes the text

  EXPECT_TRUE(window_->OnAppInstallState(ui_test::StorePacket(
      {{"state", "app_download_complete"}, {"progress", "1"}, {"is_installing_engine", false}})));
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }));
  EXPECT_EQ(Bar(), 100);
  EXPECT_TRUE(utils::IsMarkSet("pcqrv.sdk.mark"));
  EXPECT_THAT(StopLoggerAndRead(),
              HasSubstr("Json parse error, please check InstallerAppInstallState, "));
}

}  // namespace
}  // namespace pipeline_test
