// The windows' analytics parameters: card keys, the common UI parameters on every event, and the
// completion card's duration, which only a fresh install carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "support/test_machine.h"
#include "wrapper/ui_report.h"

namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

class UiReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::Instance().Init("Pelorin");
    GlobalConfig& config = GlobalConfig::Instance();
    config.app_id = "com.example.game";
    config.channel_id = 77;
    config.install_duration = 123456789;  // 100-ns units: 12345 ms
  }
  pelorin_test::TestMachine machine_;
};

TEST_F(UiReportTest, CardKeysCommonParametersAndDuration) {
  using ui_report::Params;
  Params complete = ui_report::ImpressionParams(ui_report::kCompleteCard, "complete_btn",
                                                {{"legacy", "1"}});
  EXPECT_THAT(complete, Contains(Pair("page_id", "popup_install")));
  EXPECT_THAT(complete, Contains(Pair("card_id", "install_complete_card")));
  EXPECT_THAT(complete, Contains(Pair("element_id", "complete_btn")));
  EXPECT_THAT(complete, Contains(Pair("legacy", "1")));
  EXPECT_THAT(complete, Contains(Pair("duration_time", "12345")));
  EXPECT_THAT(complete, Contains(Pair("new_install", "1")));
  EXPECT_THAT(complete, Contains(Pair("appid", "com.example.game")));
  EXPECT_THAT(complete, Contains(Pair("channel_id", "77")));
  for (const char* key : {"appt", "build_id", "installer_version", "from_source", "exp_id"}) {
    EXPECT_THAT(complete, Contains(Key(key))) << key;
  }

  // Other cards, and clicks, carry no duration; an extra key never replaces the card keys.
  EXPECT_THAT(ui_report::ImpressionParams(ui_report::kInstallingCard, "close_btn", {}),
              Not(Contains(Key("duration_time"))));
  Params click = ui_report::ClickParams(ui_report::kStartCard, "authorize_option",
                                        {{"setup", "enable"}, {"card_id", "forged"}});
  EXPECT_THAT(click, Contains(Pair("card_id", "install_start_card")));
  EXPECT_THAT(click, Contains(Pair("setup", "enable")));
  EXPECT_THAT(click, Not(Contains(Key("duration_time"))));
}

}  // namespace
