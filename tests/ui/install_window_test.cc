// The installer window driven by control name on Qt's offscreen platform: the agreement gate, the
// custom-install card with browse and the disk advice, a real install against pelorin-backend
// that leaves the shortcuts and starts the store stand-in (also in install-priority mode and for
// an installed product), closing during an install, the progress texts with the install-priority
// scale, the store's messages 50001 and 50002 over the IPC channel, and the carousel.
#include "wrapper/install_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "impl/install.h"
#include "ipc/client_type.h"
#include "ipc/ipc_manager.h"
#include "pipeline_fixture.h"
#include "platform/current_machine.h"
#include "sys/utils.h"
#include "ui/skin.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "ui_test_support.h"
#include "wrapper/folder_picker.h"
#include "wrapper/shortcut.h"
#include "wrapper/window_feedback.h"

namespace pipeline_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class InstallWindowTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ui_test::StartQt();
    GlobalConfig& config = GlobalConfig::Instance();
    config.ui_state = 0;
    config.agreement_accepted = false;
    config.desktop_link_user_set = false;
    config.install_mode = 0;
    config.install_priority = 0;
    config.app_id.clear();
    config.app_type = 0;
    config.display_name.clear();
    config.source_trace.clear();
    config.client_pseudo_protocol.clear();
    config.create_desktop_link = 1;
    config.create_start_menu_link = 1;
    config.recommended_drive = 0;
    config.ssd_drives.clear();
    config.carousel_images.clear();
    config.install_config_text.clear();
    config.app_pullup_type = 0;
    // A store the window starts exits at once, so that every launch starts one of its own.
    std::ofstream(machine_->root() + "/peers.json") << R"({"*": {"linger_ms": 0}})";
  }
  void TearDown() override {
    window_.reset();
    // The window starts the feedback group's fetch on a detached thread, which reads the machine;
    // the product keeps its machine to the end, but this fixture removes it, so let the fetch end.
    feedback_group::WaitFor(std::chrono::seconds(20));
    PipelineTest::TearDown();
  }

  // The window with a real pipeline, opened on its start card.
  void Open() {
    window_ = std::make_shared<InstallWindow>();
    window_->Attach(std::make_unique<Install>(window_));
    ASSERT_TRUE(window_->Open());
    ASSERT_TRUE(w()->isVisible());
  }
  ui::SkinWindow* w() { return window_->window(); }
  template <class T = QWidget>
  T* Control(const char* name) {
    T* control = w()->Find<T>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  QString Label() { return Control<QLabel>("installing_precent_label")->text(); }
  int Bar() { return Control<ui::ImageProgress>("installing_progress")->value(); }
  // The option lines the store stand-in was started with, once `count` starts are journaled.
  std::vector<nlohmann::json> StoreStarts(size_t count) {
    ui_test::WaitFor([&] { return PeerStartArgv("PelorinStore.exe").size() >= count; }, 20000);
    return PeerStartArgv("PelorinStore.exe");
  }
  std::string Launcher() const {
    return ProductPaths::Instance().ComponentDir(1) + "\\PelorinLauncher.exe";
  }
  // The shortcut `name` exists in `folder` and starts the launcher with "--from" `from`.
  void ExpectShortcut(platform::KnownFolder folder, const std::string& name, int from) {
    auto info = ReadShortcut(folder, name);
    ASSERT_TRUE(info.has_value()) << name;
    EXPECT_EQ(info->Get("Local path"), Launcher()) << name;
    EXPECT_EQ(info->Get("Command line arguments"),
              fmt::format("--from \"{}\" --launch-proc-name \"PelorinStore.exe\" ", from))
        << name;
  }
  void StartInstall() {
    ui_test::Click(w(), "authorize_option");
    ui_test::Click(w(), "install_btn");
  }

  std::shared_ptr<InstallWindow> window_;
};

TEST_F(InstallWindowTest, AgreementGatesTheInstallButton) {
  Open();
  auto* install = Control<ui::ImageButton>("install_btn");
  auto expect_disabled = [&] {
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(install->textColor(), QColor(0xa9, 0xa9, 0xa9));
    EXPECT_EQ(install->CurrentImage(), "img/main_btn_disable.png");
  };
  expect_disabled();
  ui_test::Click(w(), "install_btn");  // a disabled button does nothing
  EXPECT_EQ(GlobalConfig::Instance().ui_state, 0);

  ui_test::Click(w(), "authorize_option");
  EXPECT_TRUE(GlobalConfig::Instance().agreement_accepted);
  EXPECT_TRUE(install->isEnabled());
  EXPECT_EQ(install->textColor(), QColor(0xff, 0xff, 0xff));
  EXPECT_EQ(install->CurrentImage(), "img/main_btn_normal.png");

  ui_test::Click(w(), "authorize_option");
  EXPECT_FALSE(GlobalConfig::Instance().agreement_accepted);
  expect_disabled();
}

TEST_F(InstallWindowTest, AppInstallShowsTheAppLogoAndItsButtonStyle) {
  GlobalConfig::Instance().app_id = "com.example.game";
  GlobalConfig::Instance().display_name = "小游戏";
  Open();
  EXPECT_FALSE(Control("main_logo_card")->isVisible());
  EXPECT_TRUE(Control("app_logo_card")->isVisible());
  EXPECT_EQ(Control<QLabel>("app_install_tips_label")->text(), "安装Quorva，在电脑端使用小游戏");
  ui_test::Click(w(), "authorize_option");
  auto* button = Control<ui::ImageButton>("install_btn");
  EXPECT_EQ(button->CurrentImage(), "img/main_app_btn_normal.png");

  // What the button shows in white (its glyph and text) sits in its middle, on the palette's
  // blue: the text padding is the glyph's room, not an empty gap.
  QImage image = button->grab().toImage();
  int left = image.width(), right = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QRgb p = image.pixel(x, y);
      if (qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) > 220 && qAlpha(p) > 200) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_GE(right, 0);
  EXPECT_NEAR((left + right) / 2.0, image.width() / 2.0, 3.0) << left << ".." << right;
  QRgb fill = image.pixel(image.width() / 2, 3);
  EXPECT_GT(qBlue(fill), qGreen(fill) + 40);
  EXPECT_GT(qBlue(fill), qRed(fill) + 80);
}

TEST_F(InstallWindowTest, CustomInstallCardPathBrowseAndOptions) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.create_desktop_link = 0;  // the options start as configured
  Open();
  ui_test::Click(w(), "expand_label");
  EXPECT_EQ(config.ui_state, 1);
  EXPECT_EQ(w()->height(), 580);
  EXPECT_TRUE(Control("custom_install_card")->isVisible());
  EXPECT_EQ(Control<QLineEdit>("install_path_edit")->text().toStdString(), config.install_dir);
  EXPECT_TRUE(Control<ui::ImageOption>("start_menu_option")->isChecked());
  EXPECT_FALSE(Control<ui::ImageOption>("desktop_link_option")->isChecked());
  EXPECT_TRUE(Control<ui::ImageOption>("auto_start_option")->isChecked());

  ui_test::Click(w(), "desktop_link_option");
  ui_test::Click(w(), "auto_start_option");
  EXPECT_EQ(config.create_desktop_link, 1);
  EXPECT_TRUE(config.desktop_link_user_set);
  EXPECT_EQ(config.auto_start_market, 0);

  // Browse: the chosen folder (created when missing) followed by "Pelorin"; no advice without a
  // recommended drive.
  std::string games = machine_->HostPath("C:\\") + "/Games";
  window_->set_folder_picker([](QWidget*) { return std::string("C:\\Games"); });
  bool advised = false;
  // A box would hold the click in its modal loop; this timer ends it and tells.
  QTimer::singleShot(300, w(), [&advised] {
    if (QWidget* box = ui_test::FindWindow(kMessageBoxClass)) {
      advised = true;
      ui_test::Click(box, "close_btn");
    }
  });
  ui_test::Click(w(), "browse_btn");
  EXPECT_EQ(Control<QLineEdit>("install_path_edit")->text(), "C:\\Games\\Pelorin");
  EXPECT_TRUE(std::filesystem::is_directory(games));
  ui_test::WaitFor([] { return false; }, 400);
  EXPECT_FALSE(advised);

  // A drive that is neither the recommended one nor solid-state gets the advice, once, with only
  // its confirm button.
  config.recommended_drive = 'D';
  config.ssd_drives = {'D'};
  int boxes = 0;
  ui_test::WhenShown(kMessageBoxClass, [&](QWidget* box) {
    ++boxes;
    EXPECT_EQ(box->findChild<QLabel*>("title_label")->text(), "安装建议");
    EXPECT_THAT(box->findChild<QLabel*>("content_label")->text().toStdString(),
                HasSubstr("该目录位于机械硬盘C盘"));
    EXPECT_FALSE(box->findChild<QWidget*>("cancel_btn")->isVisible());
    ui_test::Click(box, "confirm_btn");
  });
  ui_test::Click(w(), "browse_btn");
  EXPECT_EQ(boxes, 1);

  // Cancelling the picker changes nothing.
  window_->set_folder_picker([](QWidget*) { return std::nullopt; });
  ui_test::Click(w(), "browse_btn");
  EXPECT_EQ(Control<QLineEdit>("install_path_edit")->text(), "C:\\Games\\Pelorin");

  ui_test::Click(w(), "expand_btn");
  EXPECT_EQ(config.ui_state, 0);
  EXPECT_EQ(w()->height(), 480);
  EXPECT_FALSE(Control("custom_install_card")->isVisible());
}

// The browse button's picker: the machine's drives and folders, never the host's files; it
// opens on the install path's drive, makes and names a new folder there, and hands back a
// Windows path. An install into the chosen folder then registers in full.
TEST_F(InstallWindowTest, BrowsePicksAMachineFolderAndTheInstallRegistersThere) {
  platform::Machine& machine = platform::Current();
  ASSERT_EQ(machine.CreateDirectories("C:\\Games\\Old"), platform::kErrorSuccess);
  backend_->SetScenario(Scenario({Entry("Pelorin", StoreArchive())}));
  Open();
  ui_test::Click(w(), "expand_label");

  // Cancel changes nothing.
  ui_test::WhenShown(kFolderPickerClass,
                     [](QWidget* picker) { ui_test::Click(picker, "cancel_btn"); });
  ui_test::Click(w(), "browse_btn");
  EXPECT_EQ(Control<QLineEdit>("install_path_edit")->text().toStdString(),
            GlobalConfig::Instance().install_dir);

  std::vector<std::string> drives, texts;
  ui_test::WhenShown(kFolderPickerClass, [&](QWidget* picker) {
    auto* tree = picker->findChild<QTreeWidget*>("folder_tree");
    ASSERT_NE(tree, nullptr);
    QTreeWidgetItem* computer = tree->topLevelItem(0);
    for (int i = 0; i < computer->childCount(); ++i) {
      drives.push_back(computer->child(i)->text(0).toStdString());
    }
    // Opened on C:, the install path's drive, with its folders listed from the machine.
    QTreeWidgetItem* c = tree->currentItem();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->text(0), "本地磁盘 (C:)");
    EXPECT_TRUE(c->isExpanded());
    QTreeWidgetItem* games = nullptr;
    for (int i = 0; i < c->childCount(); ++i) {
      if (c->child(i)->text(0) == "Games") games = c->child(i);
    }
    ASSERT_NE(games, nullptr);
    games->setExpanded(true);
    ASSERT_EQ(games->childCount(), 1);
    EXPECT_EQ(games->child(0)->text(0), "Old");
    // A new folder in Games, named by the user.
    tree->setCurrentItem(games);
    ui_test::Click(picker, "new_folder_btn");
    QTreeWidgetItem* made = tree->currentItem();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->text(0), "新建文件夹");
    tree->closePersistentEditor(made);
    made->setText(0, "Apps");
    for (QTreeWidgetItemIterator it(tree); *it; ++it) texts.push_back((*it)->text(0).toStdString());
    ui_test::Click(picker, "ok_btn");
  });
  ui_test::Click(w(), "browse_btn");
  EXPECT_THAT(drives, ElementsAre("本地磁盘 (C:)"));  // Z:, the host's root, is not offered
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find('/'), std::string::npos) << text;
    EXPECT_EQ(text.find("registry.db"), std::string::npos);
    EXPECT_EQ(text.find("machine.json"), std::string::npos);
  }
  EXPECT_EQ(machine.GetAttributes("C:\\Games\\新建文件夹"), platform::kInvalidFileAttributes);
  EXPECT_NE(machine.GetAttributes("C:\\Games\\Apps"), platform::kInvalidFileAttributes);
  const std::string dir = "C:\\Games\\Apps\\Pelorin";
  EXPECT_EQ(Control<QLineEdit>("install_path_edit")->text().toStdString(), dir);

  StartInstall();
  ASSERT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }, 60000)) << Label().toStdString();
  EXPECT_EQ(GlobalConfig::Instance().result_code, 0);
  const std::string product = "SOFTWARE\\Veltrix\\Pelorin";
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin";
  auto text = [](const std::string& key, const char* name) {
    return registry::ReadText(platform::Hive::kLocalMachine, key, name, "<absent>");
  };
  EXPECT_EQ(text(product, "InstallPath"), dir);
  EXPECT_EQ(text(product, "Version"), "2.1.0.5");
  EXPECT_EQ(text(uninstall, "DisplayName"), "Quorva");
  EXPECT_EQ(text(uninstall, "UninstallString"), "\"" + dir + "\\Application\\Uninstall.exe\"");
  EXPECT_FALSE(registry::ReadQword(platform::Hive::kLocalMachine, product, "InstallPending"));
}

TEST_F(InstallWindowTest, InstallAgainstTheBackEndRunsToCompletion) {
  backend_->SetScenario(Scenario({Entry("Pelorin", StoreArchive())}));
  GlobalConfig::Instance().pullup_type = 2;
  // Slow enough for the installing card to be seen with a download text.
  backend_->SetFault(StoreArchive(), {{"rate", 4000000}});
  Open();
  ui_test::Click(w(), "expand_label");
  ui_test::Click(w(), "desktop_link_option");  // stored as the install starts
  StartInstall();

  EXPECT_EQ(GlobalConfig::Instance().ui_state, 2);
  EXPECT_EQ(GlobalConfig::Instance().create_desktop_link, 0);
  EXPECT_EQ(w()->height(), 480);
  EXPECT_TRUE(Control("installing_card")->isVisible());
  EXPECT_TRUE(Control("carousel_card_0")->isVisible());
  EXPECT_FALSE(Control("install_start_card")->isVisible());
  EXPECT_TRUE(w()->TimerRunning(InstallWindow::kCarouselTimerId));
  EXPECT_TRUE(ui_test::WaitFor([&] { return Label().contains("正在下载Quorva组件"); }));

  // "complete" runs the completion, which closes the window.
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }, 60000)) << Label().toStdString();
  EXPECT_EQ(GlobalConfig::Instance().result_code, 0);
  EXPECT_EQ(GlobalConfig::Instance().ui_state, 3);
  EXPECT_EQ(w()->result(), 1);

  // The completion's shortcuts: the Start-menu one, and no desktop one because the user turned
  // it off, which the mark keeps for later installs.
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kCommonPrograms), ElementsAre("Quorva.lnk"));
  ExpectShortcut(platform::KnownFolder::kCommonPrograms, "Quorva.lnk", 4);
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kDesktop), IsEmpty());
  EXPECT_TRUE(utils::IsMarkSet(shortcut::kDesktopLinkMark));
  // No app and no protocol configured: the store's own window, kept in the background.
  EXPECT_THAT(StoreStarts(1),
              ElementsAre(nlohmann::json(
                  {"--from", "1002", "--pseudo-protocol",
                   "pelorin://client/windowActive?qrv_downloader_channel_id=2000&report_info=&"
                   "silent=1",
                   "--silent", ""})));
}

// Install priority: after its own install the window hands the app to the store and stays on
// the installing card; the store's "app_install_complete" then completes it, and the app is
// opened in the store.
TEST_F(InstallWindowTest, InstallPriorityHandsTheAppToTheStoreBeforeCompleting) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_priority = 1;
  config.pullup_type = 1;
  config.app_id = "com.example.game";
  config.app_type = 3;
  config.display_name = "小游戏";
  config.install_config_text = R"({"extra_info":{"apk_channel":"c7"}})";
  backend_->SetScenario(Scenario({Entry("Pelorin", StoreArchive())}));
  Open();
  StartInstall();

  const nlohmann::json notice = {
      "--from",
      "1002",
      "--pseudo-protocol",
      "pelorin://app/installAndNoticeDownloader?qrv_downloader_channel_id=2000&pkgname="
      "com.example.game&game_type=3&apk_channel=c7&silent=1",
      "--silent",
      ""};
  ASSERT_THAT(StoreStarts(1), ElementsAre(notice)) << Label().toStdString();
  EXPECT_EQ(config.result_code, 0);
  EXPECT_FALSE(w()->closed());
  EXPECT_EQ(config.ui_state, 2);
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kDesktop), IsEmpty());

  EXPECT_TRUE(window_->OnAppInstallState(ui_test::StorePacket(
      {{"state", "app_install_complete"}, {"progress", "1"}, {"is_installing_engine", false}})));
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }));
  EXPECT_EQ(config.ui_state, 3);
  ExpectShortcut(platform::KnownFolder::kDesktop, "Quorva.lnk", 2);
  ExpectShortcut(platform::KnownFolder::kCommonPrograms, "Quorva.lnk", 4);
  EXPECT_THAT(
      StoreStarts(2),
      ElementsAre(notice,
                  nlohmann::json({"--from", "1002", "--pseudo-protocol",
                                  "pelorin://app/callAppAutoAdaptiveEnv?qrv_downloader_channel_id="
                                  "2000&pkgname=com.example.game&game_type=3&extra_info="
                                  "%7B%22apk_channel%22%3A%22c7%22%7D&report_info=&silent=1&"
                                  "app_pullup_type=0",
                                  "--silent", ""})));
}

// An installed product: the window is never shown, the completion runs at once. The desktop
// mark of an earlier install keeps the desktop free, and the configured protocol goes to the
// store as it is, without "silent".
TEST_F(InstallWindowTest, AlreadyInstalledCompletesAtOnceAndHonoursTheDesktopMark) {
  InstallProductWithStore();
  utils::SetMark(shortcut::kDesktopLinkMark);
  GlobalConfig& config = GlobalConfig::Instance();
  config.pullup_type = 2;
  config.client_pseudo_protocol = "pelorin://app/open?id=7";
  window_ = std::make_shared<InstallWindow>();
  window_->Attach(std::make_unique<Install>(window_));
  window_->Exec();

  EXPECT_EQ(config.ui_state, 3);
  EXPECT_FALSE(w()->isVisible());
  EXPECT_THAT(Shortcuts(platform::KnownFolder::kDesktop), IsEmpty());
  ExpectShortcut(platform::KnownFolder::kCommonPrograms, "Quorva.lnk", 4);
  EXPECT_THAT(StoreStarts(1),
              ElementsAre(nlohmann::json({"--pseudo-protocol", "pelorin://app/open?id=7"})));
}

TEST_F(InstallWindowTest, CloseDuringInstallAsksAndOnlyExitStops) {
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  backend_->SetFault("Pelorin.7z", {{"rate", 2000}});
  Open();
  StartInstall();
  ASSERT_TRUE(ui_test::WaitFor([&] { return FileRequests("Pelorin.7z") > 0; }));

  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    EXPECT_EQ(box->findChild<QLabel*>("content_label")->text(), "确定要退出安装Quorva程序吗？");
    ui_test::Click(box, "cancel_btn");
  });
  ui_test::Click(w(), "close_btn");
  EXPECT_FALSE(GlobalConfig::Instance().quit_requested);
  EXPECT_TRUE(w()->isVisible());

  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) { ui_test::Click(box, "confirm_btn"); });
  ui_test::Click(w(), "close_btn");
  EXPECT_TRUE(GlobalConfig::Instance().quit_requested);
  EXPECT_TRUE(w()->closed());
  // The pipeline was stopped: destroying the window joins it promptly.
  window_.reset();
  EXPECT_NE(GlobalConfig::Instance().result_code, 0);
}

// Alt+F4 asks the quit question; held down it repeats, and while the question is open the
// repeats reach neither the window (no second question) nor the box (not closed, so not asked
// again): one question, answered with its buttons.
TEST_F(InstallWindowTest, HeldSystemCloseAsksOnce) {
  backend_->SetScenario(Scenario({Entry("Pelorin", "Pelorin.7z")}));
  backend_->SetFault("Pelorin.7z", {{"rate", 2000}});
  Open();
  StartInstall();
  int questions = 0;
  QWidget* first = nullptr;
  // Any further question is counted and answered, so that a loop fails rather than hangs.
  QTimer others;
  QObject::connect(&others, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == kMessageBoxClass && top->isVisible() && top != first) {
        ++questions;
        ui_test::Click(top, "cancel_btn");
      }
    }
  });
  ui_test::WhenShown(kMessageBoxClass, [&](QWidget* box) {
    first = box;
    others.start(20);
    ++questions;
    for (int i = 0; i < 5; ++i) {
      w()->close();
      box->close();
      QApplication::processEvents();
    }
    int open = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      open += top->objectName() == kMessageBoxClass && top->isVisible();
    }
    EXPECT_EQ(open, 1);
    EXPECT_TRUE(box->isVisible());
    ui_test::Click(box, "cancel_btn");
  });
  w()->close();
  ui_test::WaitFor([] { return false; }, 300);
  others.stop();
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(ui_test::FindWindow(kMessageBoxClass), nullptr);
  EXPECT_FALSE(GlobalConfig::Instance().quit_requested);
  EXPECT_FALSE(w()->closed());

  // Answered with "退出", the next Alt+F4's question ends the install.
  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) { ui_test::Click(box, "confirm_btn"); });
  w()->close();
  EXPECT_TRUE(w()->closed());
  EXPECT_TRUE(GlobalConfig::Instance().quit_requested);
}

TEST_F(InstallWindowTest, ProgressTextsAndTheInstallPriorityScale) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_priority = 1;
  config.display_name = "小游戏";
  Open();
  EXPECT_DOUBLE_EQ(window_->progress_scale(), 0.18);
  struct Case {
    InstallNotification notification;
    const char* label;
    int bar;
  };
  const Case cases[] = {
      {{"download", std::nullopt, 50.0, std::nullopt}, "9.00% 正在下载Quorva组件，请稍后...", 9},
      {{"download", ComponentType::PelorinBox, 100.0, std::nullopt},
       "18.00% 正在下载虚拟化组件，请稍后...",
       18},
      {{"install", ComponentType::Image, std::nullopt, 3}, "正在安装Android子系统，请稍后...", 18},
      {{"start", std::nullopt, 99.0, std::nullopt}, "正在安装Android子系统，请稍后...", 18},
  };
  for (const Case& c : cases) {
    window_->OnNotify(c.notification);
    EXPECT_TRUE(ui_test::WaitFor([&] { return Label() == c.label; })) << Label().toStdString();
    EXPECT_EQ(Bar(), c.bar) << c.label;
  }

  for (const auto& [code, text] :
       std::vector<std::pair<int, const char*>>{{5, "安装失败，请重试"},
                                                {1, "网络下载失败，请检查网络后重新安装"},
                                                {2, "网络下载失败，请检查网络后重新安装"},
                                                {6, "网络下载失败，请检查网络后重新安装"}}) {
    config.result_code = code;
    window_->OnNotify({"error", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(ui_test::WaitFor([&] { return Label() == text; })) << code;
  }
  EXPECT_TRUE(w()->isVisible());  // after an error the window waits for the user
}

TEST_F(InstallWindowTest, StoreStatesMoveTheProgressAndMalformedOnesAreRefused) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_priority = 1;
  config.display_name = "小游戏";
  Open();
  struct Case {
    nlohmann::json data;
    bool handled;
    const char* label;  // nullptr: unchanged
    int bar;            // -1: unchanged
  };
  const Case cases[] = {
      {{{"state", "app_downloading"}, {"progress", "0.5"}, {"is_installing_engine", false}},
       true,
       "59.00% 正在下载小游戏，请稍后...",
       59},
      {{{"state", "app_downloading"}, {"progress", "0.37"}, {"is_installing_engine", true}},
       true,
       "48.34% 正在下载虚拟化组件，请稍后...",
       48},
      {{{"state", "app_download_complete"}, {"progress", "1"}, {"is_installing_engine", false}},
       true,
       "100.00% 正在下载小游戏，请稍后...",
       -1},
      {{{"state", "app_installing"}, {"progress", "1"}, {"is_installing_engine", false}},
       true,
       "正在安装小游戏，请稍后...",
       -1},
      {{{"state", "app_downloading"}, {"progress", "half"}, {"is_installing_engine", false}},
       false,
       nullptr,
       -1},
      {{{"state", "app_downloading"}, {"progress", 0.5}, {"is_installing_engine", false}},
       false,
       nullptr,
       -1},
      {{{"state", "app_downloading"}, {"progress", "0.5"}}, false, nullptr, -1},
      {{{"state", "something_new"}, {"progress", "0.5"}, {"is_installing_engine", false}},
       true,
       nullptr,
       -1},
  };
  for (const Case& c : cases) {
    QString before = Label();
    int bar_before = Bar();
    EXPECT_EQ(window_->OnAppInstallState(ui_test::StorePacket(c.data)), c.handled) << c.data;
    ui_test::WaitFor([] { return false; }, 50);
    EXPECT_EQ(Label(), c.label ? QString(c.label) : before) << c.data;
    EXPECT_EQ(Bar(), c.bar >= 0 ? c.bar : bar_before) << c.data;
  }
  EXPECT_THAT(StopLoggerAndRead(),
              HasSubstr("Json parse error, please check InstallerAppInstallState, "));
}

TEST_F(InstallWindowTest, StoreMessagesArriveOverTheInstallersChannel) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_priority = 1;
  ipc::IpcManager& installer = ipc::IpcManager::Instance();
  installer.Start(ipc::kClientInstaller);
  ASSERT_TRUE(installer.StartReceiving());
  Open();
  ipc::IpcManager store;
  store.Start(ipc::kClientAppStore);
  const bool global = platform::Current().IsElevated();

  ASSERT_TRUE(store.Send(
      store.MakePacket(
          ipc::kClientInstaller, kMsgInstallerAppInstallState,
          {{"state", "app_downloading"}, {"progress", "0.5"}, {"is_installing_engine", true}},
          true),
      global));
  EXPECT_TRUE(ui_test::WaitFor([&] { return Bar() == 59; }));
  EXPECT_EQ(Label(), "59.00% 正在下载虚拟化组件，请稍后...");

  // InstallCtrl code 3: the window quits as if the user had confirmed.
  ASSERT_TRUE(store.Send(
      store.MakePacket(ipc::kClientInstaller, kMsgInstallCtrl, {{"code", 3}}, true), global));
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }));
  EXPECT_TRUE(config.quit_requested);
  installer.Shutdown();
}

TEST_F(InstallWindowTest, StoreExitClosesTheWindowWithoutLaunching) {
  GlobalConfig::Instance().install_priority = 1;
  Open();
  EXPECT_TRUE(window_->OnAppInstallState(ui_test::StorePacket(
      {{"state", "pelorin_store_exit"}, {"progress", ""}, {"is_installing_engine", false}})));
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->closed(); }));
  EXPECT_EQ(w()->result(), 1);
  EXPECT_FALSE(GlobalConfig::Instance().quit_requested);  // no Quit, no launch
}

TEST_F(InstallWindowTest, CarouselPagesCycleAndTheirButtonsFollow) {
  Open();
  auto image = [&](int i) {
    return Control<ui::ImageButton>(fmt::format("carousel_{}_btn", i).c_str())->normalImage();
  };
  for (int page : {2, 3, 0}) {
    ui_test::Click(w(), "authorize_option");  // keep the event loop busy between pages
    ui_test::Click(w(), "authorize_option");
    Control<ui::ImagePanel>("carousel_card_1")->show();
    ui_test::Click(w(), fmt::format("carousel_{}_btn", page).c_str());
    EXPECT_EQ(window_->carousel_index(), page);
    EXPECT_EQ(Control<ui::ImageLabel>("carousel_label")->bkImage(),
              QString("img/carousel_%1.png").arg(page));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(image(i),
                i == page ? "img/carousel_enable_btn.png" : "img/carousel_disable_btn.png")
          << page << " " << i;
    }
  }
}

TEST_F(InstallWindowTest, FeedbackGroupAnswerReachesTheLabelAndTheBox) {
  Open();
  auto* label = Control<ui::ImageButton>("feedback_label");
  // First the group the window asked the back-end for when it opened; the fetch runs once per
  // process, so an earlier test's window may have started it.
  std::optional<FeedbackGroup> fetched = feedback_group::WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_TRUE(ui_test::WaitFor(
      [&] { return label->text() == QString::fromStdString("加群反馈：" + fetched->number); }));
  window_->SetFeedbackGroup({"515151515", "https://example.invalid/g"});
  EXPECT_TRUE(ui_test::WaitFor([&] { return label->text() == "加群反馈：515151515"; }));

  ui_test::Click(w(), "authorize_option");
  ui_test::Click(w(), "install_btn");  // no catalog served: the feedback link stays reachable
  ui_test::WhenShown(kFeedbackBoxClass, [](QWidget* box) {
    EXPECT_THAT(box->findChild<QLabel*>("content_label")->text().toStdString(),
                HasSubstr("官方ZX群：515151515，"));
    ui_test::Click(box, "close_btn");
  });
  ui_test::Click(w(), "feedback_label");
}

TEST_F(InstallWindowTest, MinimiseButtonMinimisesAndKeepsTheInstall) {
  Open();
  ui_test::Click(w(), "mini_btn");
  EXPECT_TRUE(ui_test::WaitFor([&] { return w()->isMinimized(); }));
  EXPECT_FALSE(w()->closed());
  EXPECT_FALSE(GlobalConfig::Instance().quit_requested);
}

TEST_F(InstallWindowTest, DownloadedCarouselImagesReplaceTheBuiltInOnes) {
  std::vector<::CarouselImage> images;
  for (int i = 0; i < 4; ++i) {
    QImage image(48, 24, QImage::Format_RGB32);
    image.fill(QColor(40 * i, 120, 200));
    std::string name = "carousel_test_" + std::to_string(i) + ".png";
    ASSERT_TRUE(image.save(QString::fromStdString(ContentDir() + "/" + name)));
    images.push_back({false, backend_->file_url(name), ""});
  }
  GlobalConfig::Instance().carousel_images = images;
  Open();
  auto* label = Control<ui::ImageLabel>("carousel_label");
  Control("carousel_card_1")->show();
  // The pages switch to the downloaded files once all four have arrived.
  EXPECT_TRUE(ui_test::WaitFor([&] {
    ui_test::Click(w(), "carousel_1_btn");
    return label->bkImage().endsWith("\\carousel_1.png");
  }));
  std::string path = label->bkImage().toStdString();
  EXPECT_THAT(path, HasSubstr("install-resources\\2000_Pelorin\\"));
  EXPECT_FALSE(ui::Skin::Instance().Pixmap(label->bkImage(), QSize(485, 210), 1).isNull());
}

}  // namespace
}  // namespace pipeline_test
