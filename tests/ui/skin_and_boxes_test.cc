// The window kit and the boxes: the skin archive (the built one, and damaged copies), every
// layout's named controls, images drawn at 2x for a 200 % screen, work posted from other threads,
// and the message and feedback boxes' buttons, texts and results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/global_config.h"
#include "impl/install.h"
#include "pipeline_fixture.h"
#include "support/test_machine.h"
#include "ui/skin.h"
#include "ui/skin_archive.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "ui_test_support.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/sdk_window.h"
#include "wrapper/window_feedback.h"

namespace {

// Reads the whole built archive into memory; if the file cannot be opened the result is empty and
// the Open below fails.
std::string SkinBytes() {
  std::ifstream file(PELORIN_SKIN_ZIP, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Each test gets its own TestMachine for its lifetime, and Qt is started before any skin is
// loaded.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_test::StartQt(); }
  pelorin_test::TestMachine machine_;
};

// The intact copy must open, list a known layout and give no value for an absent entry; each
// damaged copy must then fail.
TEST_F(SkinTest, ArchiveRefusesDamagedCopies) {
  std::string bytes = SkinBytes();
  ui::SkinArchive archive;
  std::string error;
  ASSERT_TRUE(archive.Open(bytes, &error)) << error;
  EXPECT_TRUE(archive.Contains("pelori_install_ui.xml"));
  EXPECT_FALSE(archive.Read("missing.xml").has_value());

  // XOR with a nonzero mask always changes the byte, so the copy differs from the intact one at
  // exactly one offset.
  std::string flipped = bytes;
  // A byte inside the first entry's data: the CRC check must catch it.
  flipped[200] = static_cast<char>(flipped[200] ^ 0x5a);
  // Truncated, foreign, empty and single-byte-damaged inputs; each must make Open return false and
  // leave the archive with no entries, so a failed Open never keeps part of an archive.
  const std::pair<const char*, std::string> damaged[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"not a zip", std::string(4096, 'x')},
      {"empty", ""},
      {"corrupted entry", flipped},
  };
  for (const auto& [what, data] : damaged) {
    ui::SkinArchive copy;
    EXPECT_FALSE(copy.Open(data, &error)) << what;
    EXPECT_TRUE(copy.empty()) << what;
  }
}

TEST_F(SkinTest, LayoutsHoldEveryNamedControlAtItsSize) {
  // One row per named control: which layout holds it and the size it must have there.
  struct Control {
    const char* layout;
    const char* name;
    int width, height;  // 0: not checked
  };
  const Control controls[] = {
      {"pelori_install_ui.xml", "main_card", 664, 480},
      {"pelori_install_ui.xml", "title_tag_label", 34, 16},
      {"pelori_install_ui.xml", "mini_btn", 16, 16},
      {"pelori_install_ui.xml", "close_btn", 16, 16},
      {"pelori_install_ui.xml", "main_logo_card", 0, 160},
      {"pelori_install_ui.xml", "main_logo_tag_label", 47, 21},
      {"pelori_install_ui.xml", "app_logo_card", 0, 0},
      {"pelori_install_ui.xml", "app_install_name_label", 0, 0},
      {"pelori_install_ui.xml", "app_install_tips_label", 0, 0},
      {"pelori_install_ui.xml", "carousel_card_0", 0, 0},
      {"pelori_install_ui.xml", "carousel_label", 485, 210},
      {"pelori_install_ui.xml", "carousel_card_1", 0, 0},
      {"pelori_install_ui.xml", "carousel_3_btn", 12, 12},
      {"pelori_install_ui.xml", "install_start_card", 0, 172},
      {"pelori_install_ui.xml", "install_btn", 148, 42},
      {"pelori_install_ui.xml", "authorize_option", 16, 16},
      {"pelori_install_ui.xml", "agreement_label", 0, 0},
      {"pelori_install_ui.xml", "policy_label", 0, 0},
      {"pelori_install_ui.xml", "expand_btn", 16, 16},
      {"pelori_install_ui.xml", "expand_label", 0, 0},
      {"pelori_install_ui.xml", "custom_install_card", 0, 0},
      {"pelori_install_ui.xml", "install_path_edit", 614, 32},
      {"pelori_install_ui.xml", "browse_btn", 0, 0},
      {"pelori_install_ui.xml", "start_menu_option", 16, 16},
      {"pelori_install_ui.xml", "desktop_link_option", 16, 16},
      {"pelori_install_ui.xml", "auto_start_option", 16, 16},
      {"pelori_install_ui.xml", "installing_card", 0, 106},
      {"pelori_install_ui.xml", "installing_precent_label", 0, 0},
      {"pelori_install_ui.xml", "feedback_icon", 17, 17},
      {"pelori_install_ui.xml", "feedback_label", 145, 0},
      {"pelori_install_ui.xml", "installing_progress", 614, 4},
      {"pelori_install_ui.xml", "installing_brand_hint", 614, 0},
      {"pelori_install_ui.xml", "install_complete_card", 0, 172},
      {"pelori_install_ui.xml", "complete_btn", 148, 42},
      {"pelori_install_messagebox.xml", "message_card", 464, 220},
      {"pelori_install_messagebox.xml", "content_label", 0, 85},
      {"pelori_install_messagebox.xml", "confirm_btn", 112, 40},
      {"pelori_install_messagebox.xml", "cancel_btn", 112, 40},
      {"pelori_install_messagebox.xml", "feedback_label", 145, 17},
      {"pelori_install_feedback_box.xml", "feedback_card", 474, 220},
      {"pelori_install_feedback_box.xml", "diagnosis_option", 16, 16},
      {"pelori_install_feedback_box.xml", "diagnosis_label", 285, 17},
      {"pelori_install_feedback_box.xml", "confirm_btn", 112, 40},
  };
  for (const Control& c : controls) {
    std::unique_ptr<QWidget> root = ui::Skin::Instance().LoadLayout(c.layout);
    ASSERT_NE(root, nullptr) << c.layout;
    // The root itself can be the named control, as with a card's top widget, and findChild
    // searches only descendants, so the root's own name is checked first.
    QWidget* widget = root->objectName() == c.name ? root.get() : root->findChild<QWidget*>(c.name);
    ASSERT_NE(widget, nullptr) << c.layout << " " << c.name;
    // A zero size in the table skips that dimension, so a control can be checked on its height
    // alone.
    if (c.width != 0) EXPECT_EQ(widget->width(), c.width) << c.name;
    if (c.height != 0) EXPECT_EQ(widget->height(), c.height) << c.name;
  }
}

// For ratio 2 the pixmap holds 296 by 84 device pixels but, with a pixel ratio of 2, still lays
// out as 148 by 42.
TEST_F(SkinTest, ImagesAreDrawnAtTheScreensPixelRatio) {
  for (qreal ratio : {1.0, 2.0}) {
    QPixmap pixmap = ui::Skin::Instance().Pixmap("img/main_btn_normal.png", QSize(148, 42), ratio);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(148, 42) * ratio);
    EXPECT_EQ(pixmap.devicePixelRatio(), ratio);
  }
  // An image the archive lacks gives a null pixmap, not an error.
  EXPECT_TRUE(ui::Skin::Instance().Pixmap("img/no_such.png", QSize(10, 10), 1).isNull());
}

// For each image property, both the plain file and its @2x twin must exist and measure the
// widget's size times their scale: a 16 by 16 option needs a 16 by 16 .png and a 32 by 32 @2x.png.
TEST_F(SkinTest, ImagesHaveADrawingAtTheSizeEachControlShowsThem) {
  // A control showing an image at another size than its drawing would scale it (blurred).
  for (const char* layout : {"pelori_install_ui.xml", "pelori_install_sdk_ui.xml",
                             "pelori_install_messagebox.xml", "pelori_install_feedback_box.xml"}) {
    std::unique_ptr<QWidget> root = ui::Skin::Instance().LoadLayout(layout);
    ASSERT_NE(root, nullptr) << layout;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren returns only descendants, so the root is added by hand to have its own images
    // checked.
    widgets.push_back(root.get());
    for (QWidget* widget : widgets) {
      for (const char* property : {"bkImage", "normalImage", "hoverImage", "pushedImage",
                                   "disabledImage", "selectedImage", "foreImage"}) {
        const QString name = widget->property(property).toString();
        // Widgets leave unused image properties empty; those are skipped.
        if (name.isEmpty()) continue;
        for (const auto& [suffix, scale] : {std::pair{".png", 1}, std::pair{"@2x.png", 2}}) {
          std::optional<std::string> png =
              ui::Skin::Instance().archive().Read((name.chopped(4) + suffix).toStdString());
          ASSERT_TRUE(png.has_value()) << name.toStdString() << suffix;
          QImage image = QImage::fromData(QByteArray::fromStdString(*png), "png");
          EXPECT_EQ(image.size(), widget->size() * scale)
              << layout << " " << widget->objectName().toStdString() << " " << property;
        }
      }
    }
  }
}

TEST_F(SkinTest, EveryControlIsAnnouncedWithANameAndRole) {
  struct Layout {
    const char* name;
    // Controls allowed to have no accessible name in the layout, because the window fills in their
    // text when it runs.
    std::set<std::string> named_at_run_time;  // texts the window sets
  };
  const Layout layouts[] = {
      {"pelori_install_ui.xml", {}},
      {"pelori_install_sdk_ui.xml", {"title_label", "content_label", "app_name_label"}},
      {"pelori_install_messagebox.xml",
       {"title_label", "content_label", "confirm_btn", "cancel_btn"}},
      {"pelori_install_feedback_box.xml", {}},
  };
  for (const Layout& layout : layouts) {
    std::unique_ptr<QWidget> root = ui::Skin::Instance().LoadLayout(layout.name);
    ASSERT_NE(root, nullptr) << layout.name;
    std::set<std::string> unnamed;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
      // Panels are skipped and not given an expected role.
      if (qobject_cast<ui::ImagePanel*>(widget) != nullptr) continue;  // holds controls only
      const std::string name = widget->objectName().toStdString();
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      ASSERT_NE(accessible, nullptr) << name;
      // The casts are tried in this order, and a widget matching an earlier one gets that role;
      // anything else must be announced as static text.
      QAccessible::Role role = qobject_cast<ui::ImageOption*>(widget)     ? QAccessible::CheckBox
                               : qobject_cast<ui::ImageButton*>(widget)   ? QAccessible::Button
                               : qobject_cast<ui::ImageProgress*>(widget) ? QAccessible::ProgressBar
                               : qobject_cast<QLineEdit*>(widget)         ? QAccessible::EditableText
                                                                          : QAccessible::StaticText;
      EXPECT_EQ(accessible->role(), role) << layout.name << " " << name;
      if (accessible->text(QAccessible::Name).isEmpty()) unnamed.insert(name);
    }
    // Set equality fails both on an unexpected unnamed control and on a listed control that
    // already has a name.
    EXPECT_EQ(unnamed, layout.named_at_run_time) << layout.name;
  }

  // The bar tells its value as it moves.
  ui::ImageProgress bar;
  bar.setValue(42);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
  ASSERT_NE(accessible->valueInterface(), nullptr);
  EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 42);
  EXPECT_EQ(accessible->valueInterface()->maximumValue().toInt(), 100);
}

// The poster thread is joined before waiting, so Post has already returned on the other thread;
// the work must still run later, on this (the window's) thread, which WaitFor gives the chance to
// do.
TEST_F(SkinTest, WorkPostedFromOtherThreadsRunsOnTheWindowThread) {
  auto window =
      std::make_unique<ui::SkinWindow>("pelorin_test", "pelori_install_messagebox.xml", 32);
  ASSERT_TRUE(window->Build());
  std::thread::id ran_on;
  std::thread poster([&] { window->Post([&] { ran_on = std::this_thread::get_id(); }); });
  poster.join();
  // A default-constructed id means the posted work has not run yet.
  EXPECT_TRUE(ui_test::WaitFor([&] { return ran_on != std::thread::id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

class BoxTest : public SkinTest {
 protected:
  // The group number shows in the boxes' texts, and the join link is what the feedback handler
  // must receive.
  FeedbackGroup group_{"424242424", "https://example.invalid/join"};
};

TEST_F(BoxTest, MessageBoxButtonsAndResults) {
  // Each button and the result ShowMessageBox must return for it: confirm 1, cancel -1, close 0.
  const std::pair<const char*, int> cases[] = {
      {"confirm_btn", 1}, {"cancel_btn", -1}, {"close_btn", 0}};
  for (const auto& [button, expected] : cases) {
    // A structured binding cannot be captured directly by a lambda in C++17, so it is copied into
    // an init-capture.
    ui_test::WhenShown(kMessageBoxClass, [button = button](QWidget* box) {
      EXPECT_EQ(box->findChild<QLabel*>("title_label")->text(), "退出安装");
      EXPECT_EQ(box->findChild<ui::ImageButton*>("feedback_label")->text(), "加群反馈：424242424");
      ui_test::Click(box, button);
    });
    // The handler is registered afresh before each call, so every iteration clicks its own button.
    EXPECT_EQ(
        ShowMessageBox(nullptr, "退出安装", "确定要退出安装Quorva程序吗？", group_, "退出", "取消"),
        expected)
        << button;
  }
}

// An empty cancel text hides cancel, and both texts empty leave only close, which returns 0.
TEST_F(BoxTest, MessageBoxWithoutCancelCentresConfirmInTheFreeRoomAndWithoutBothOnlyCloses) {
  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    auto* confirm = box->findChild<ui::ImageButton*>("confirm_btn");
    EXPECT_FALSE(box->findChild<QWidget*>("cancel_btn")->isVisible());
    EXPECT_TRUE(confirm->isVisible());
    EXPECT_EQ(confirm->text(), "确认");
    // In the middle of the room the feedback link leaves, clear of the group number.
    auto* feedback = box->findChild<QWidget*>("feedback_label");
    EXPECT_GT(confirm->x(), feedback->geometry().right());
    // The hidden cancel button keeps its geometry and marks the right edge of the room: with the
    // feedback link ending at 200 and cancel at 440, confirm's centre must be within one pixel of
    // 320, the slack covering integer halving.
    EXPECT_NEAR(confirm->geometry().center().x(),
                (feedback->geometry().right() +
                 box->findChild<QWidget*>("cancel_btn")->geometry().right()) /
                    2,
                1);
    ui_test::Click(box, "confirm_btn");
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "下载提示", "检测到有另一安装进程运行中。", group_, "确认", ""),
            1);

  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    EXPECT_FALSE(box->findChild<QWidget*>("confirm_btn")->isVisible());
    EXPECT_FALSE(box->findChild<QWidget*>("cancel_btn")->isVisible());
    ui_test::Click(box, "close_btn");
  });
  // With no buttons shown the only way out is close_btn, so the result is 0.
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "x", group_, "", ""), 0);
}

// The handler records each link and whether diagnosis collection was asked for; it is reset to
// nullptr at the end so no later test calls into this test's destroyed vector.
TEST_F(BoxTest, FeedbackLinksOpenTheCallersGroup) {
  std::vector<std::pair<std::string, bool>> opened;
  SetOpenFeedbackHandler(
      [&](const std::string& link, bool collect) { opened.emplace_back(link, collect); });

  // The message box's link keeps the box open and always asks for the diagnosis.
  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    // Both the link and its icon report, so the box adds two entries to opened before close_btn
    // ends it with 0.
    ui_test::Click(box, "feedback_label");
    ui_test::Click(box, "feedback_icon");
    ui_test::Click(box, "close_btn");
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "x", group_, "ok", ""), 0);

  // The feedback box: its content names the group; the option decides the collection.
  for (bool keep_selected : {true, false}) {
    ui_test::WhenShown(kFeedbackBoxClass, [keep_selected](QWidget* box) {
      EXPECT_THAT(box->findChild<QLabel*>("content_label")->text().toStdString(),
                  ::testing::HasSubstr("官方ZX群：424242424，"));
      if (!keep_selected) ui_test::Click(box, "diagnosis_option");
      ui_test::Click(box, "confirm_btn");
    });
    EXPECT_EQ(ShowFeedbackBox(nullptr, group_), 1);
  }
  // Closing the feedback box returns 0 and opens nothing, so it adds no entry.
  ui_test::WhenShown(kFeedbackBoxClass, [](QWidget* box) { ui_test::Click(box, "close_btn"); });
  EXPECT_EQ(ShowFeedbackBox(nullptr, group_), 0);
  SetOpenFeedbackHandler(nullptr);

  using Opened = std::pair<std::string, bool>;
  // Order matters: the two message-box links, then the feedback box with the option kept and with
  // it cleared.
  EXPECT_THAT(opened, ::testing::ElementsAre(
                          Opened{group_.join_link, true}, Opened{group_.join_link, true},
                          Opened{group_.join_link, true}, Opened{group_.join_link, false}));
}

}  // namespace

namespace pipeline_test {
namespace {

using ::testing::IsEmpty;

// Every card of both windows and every box, as the user can see them: no two controls overlap
// and no text is drawn cut (a long text ends in "…"). The browse button floats over the path
// field's right padding by design.
class LayoutTest : public PipelineTest {
 protected:
  // GlobalConfig is a single shared instance, so each field the layouts read is reset here rather
  // than carried over from an earlier test.
  void SetUp() override {
    PipelineTest::SetUp();
    ui_test::StartQt();
    GlobalConfig& config = GlobalConfig::Instance();
    config.ui_state = 0;
    config.install_mode = 0;
    config.install_priority = 0;
    config.app_id.clear();
    config.source_trace.clear();
    config.display_name.clear();
    config.agreement_accepted = false;
  }
  void TearDown() override {
    // Waits, bounded to 20 seconds, on feedback_group before the base fixture tears down.
    feedback_group::WaitFor(std::chrono::seconds(20));
    PipelineTest::TearDown();
  }
  void Check(QWidget* window, const std::string& what) {
    // Events are processed first so the checks see the card as laid out after the last click or
    // notification.
    QApplication::processEvents();
    // The product icon, with the sizes a window manager wants at 100 % and 200 %.
    EXPECT_EQ(window->windowIcon().cacheKey(), ui::ProductIcon().cacheKey()) << what;
    // The browse button sits over the path field on purpose, so that single pair is exempted from
    // the overlap check.
    EXPECT_THAT(ui_test::Overlaps(window, {{"browse_btn", "install_path_edit"}}), IsEmpty())
        << what;
    EXPECT_THAT(ui_test::CutTexts(window), IsEmpty()) << what;
  }
  // The seen flag makes the test fail if the box never appears, instead of passing with no checks
  // run.
  void CheckBox(const char* class_name, const std::string& what, std::function<void()> open) {
    bool seen = false;
    ui_test::WhenShown(class_name, [&](QWidget* box) {
      seen = true;
      Check(box, what);
      ui_test::Click(box, "close_btn");
    });
    open();
    EXPECT_TRUE(seen) << what;
  }
};

// Longer than the labels it is put in, so the checks below can require a trailing "…" instead of a
// cut text.
constexpr char kLongName[] = "星际小镇星际小镇星际小镇星际小镇星际小镇星际小镇星际小镇星际";  // 30

TEST_F(LayoutTest, ProductIconHoldsEverySizeAWindowAsksFor) {
  QIcon icon = ui::ProductIcon();
  ASSERT_FALSE(icon.isNull());
  QList<QSize> sizes = icon.availableSizes();
  // The icon must hold each of these square sizes.
  for (int side : {16, 32, 48, 64, 256}) {
    EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
  }
  // The tile's blue in the middle of its top edge, transparent in the corner.
  QImage image = icon.pixmap(QSize(32, 32)).toImage();
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_GT(qBlue(image.pixel(16, 2)), 200);
  EXPECT_LT(qRed(image.pixel(16, 2)), 120);
}

// Runs the install window twice, once plain and once for an app with the long name and install
// priority 1, through every card it shows.
TEST_F(LayoutTest, NoCardOrBoxOverlapsOrCutsItsTexts) {
  GlobalConfig& config = GlobalConfig::Instance();
  for (bool app : {false, true}) {
    config.app_id = app ? "com.example.game" : "";
    config.display_name = app ? kLongName : "";
    config.install_priority = app ? 1 : 0;
    config.ui_state = 0;
    auto window = std::make_shared<InstallWindow>();
    ASSERT_TRUE(window->Open());
    ui::SkinWindow* w = window->window();
    std::string card = app ? "app " : "";
    Check(w, card + "start card");
    ui_test::Click(w, "authorize_option");
    Check(w, card + "start card, accepted");
    ui_test::Click(w, "expand_label");
    Check(w, card + "custom install card");
    ui_test::Click(w, "expand_label");
    ui_test::Click(w, "install_btn");
    window->OnNotify({"download", ComponentType::Pelorin, 42.5, std::nullopt});
    Check(w, card + "installing card");
    EXPECT_TRUE(window->OnAppInstallState(ui_test::StorePacket(
        {{"state", "app_downloading"}, {"progress", "0.5"}, {"is_installing_engine", false}})));
    // 59.00 with the install-priority scale, 100.00 without.
    ASSERT_TRUE(ui_test::WaitFor([&] {
      QString text = w->Find<ui::TextLabel>("installing_precent_label")->text();
      return text.contains(app ? "59.00" : "100.00");
    }));
    Check(w, card + "installing card, the store's progress");
    if (app) {
      // The app's long name does not fit: the progress line ends in "…".
      EXPECT_TRUE(w->Find<ui::TextLabel>("installing_precent_label")->ShownText().endsWith(u'…'));
    }
    window->OnNotify({"error", std::nullopt, std::nullopt, std::nullopt});
    QApplication::processEvents();
    Check(w, card + "install failed");
    // Each window is quit before the next pass builds a new one.
    window->Quit();
  }
  // Cleared so the boxes and SDK windows below are not built with the app's settings.
  config.app_id.clear();
  config.install_priority = 0;

  const FeedbackGroup group = DefaultFeedbackGroup();
  CheckBox(kMessageBoxClass, "quit question", [&] {
    ShowMessageBox(nullptr, "退出安装", "确定要退出安装Quorva程序吗？", group, "退出", "取消");
  });
  CheckBox(kMessageBoxClass, "confirm only", [&] {
    ShowMessageBox(nullptr, "下载提示", "检测到有另一安装进程运行中。", group, "确认", "");
  });
  CheckBox(kMessageBoxClass, "disk advice", [&] {
    ShowMessageBox(nullptr, "安装建议",
                   "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，"
                   "以获得更流畅的体验",
                   group, "确定", "");
  });
  CheckBox(kMessageBoxClass, "no buttons",
           [&] { ShowMessageBox(nullptr, "t", "x", group, "", ""); });
  CheckBox(kFeedbackBoxClass, "feedback box", [&] { ShowFeedbackBox(nullptr, group); });

  // The SDK window with a short and a long display name; only the long one must end its title in
  // "…".
  for (const char* name : {"星际小镇", kLongName}) {
    config.display_name = name;
    auto sdk = std::make_shared<SdkWindow>();
    ASSERT_TRUE(sdk->Open());
    ui::SkinWindow* w = sdk->window();
    Check(w, std::string("SDK start card, ") + name);
    ui_test::Click(w, "authorize_option");
    ui_test::Click(w, "confirm_btn");
    // A notification alone moves the SDK window to its installing card for the check.
    sdk->OnNotify({"install", ComponentType::PelorinBox, 40.0, 3});
    QApplication::processEvents();
    Check(w, std::string("SDK installing card, ") + name);
    if (std::string(name) == kLongName) {
      EXPECT_TRUE(w->Find<ui::TextLabel>("title_label")->ShownText().endsWith(u'…'));
    }
    sdk->Quit();
  }
}

}  // namespace
}  // namespace pipeline_test
