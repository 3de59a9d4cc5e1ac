// The SDK window driven by control name on Qt's offscreen platform: the agreement gate of its
// confirm button, an install against pelorin-backend that marks the SDK install and closes, and
// the store's install states with their texts, engine names and the YeltApp exception.
#include "wrapper/sdk_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>

#include "common/global_config.h"
#include "impl/install.h"
#include "ipc/client_type.h"
#include "pipeline_fixture.h"
#include "sys/utils.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "ui_test_support.h"
#include "wrapper/install_window.h"

namespace pipeline_test {
namespace {

using ::testing::HasSubstr;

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
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  GlobalConfig::Instance().display_name = "小游戏";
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
