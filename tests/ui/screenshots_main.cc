// pelorin-ui-shots OUT_DIR SUFFIX: opens every card of the installer window and each box on a
// fresh machine and saves what the screen shows as OUT_DIR/<name><SUFFIX>.png. Run it under Xvfb
// (scripts/screenshots), once as it is and once with QT_SCALE_FACTOR=2.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "support/test_machine.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "ui_test_support.h"
#include "wrapper/folder_picker.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/sdk_window.h"

namespace {

std::string out_dir, suffix;

// Pending events are processed first so layout and painting reach the widget before grab(); a
// failed write is only reported on stderr, so the remaining shots still run.
void Save(QWidget* window, const char* name) {
  QApplication::processEvents();
  QPixmap shot = window->grab();
  std::string path = out_dir + "/" + name + suffix + ".png";
  if (!shot.save(QString::fromStdString(path)))
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

// The handler is registered before open() so it is in place when the box appears; it waits 100 ms,
// with the box as the timer's context so nothing fires on a destroyed box, saves the shot, then
// clicks close_btn so the box ends and open() can return.
void ShotOfBox(const char* class_name, const char* name, std::function<void()> open) {
  ui_test::WhenShown(class_name, [name](QWidget* box) {
    QTimer::singleShot(100, box, [box, name] {
      Save(box, name);
      ui_test::Click(box, "close_btn");
    });
  });
  open();
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 before the machine, logger or Qt are set up.
  if (argc < 3) {
    std::fprintf(stderr, "usage: pelorin-ui-shots OUT_DIR SUFFIX\n");
    return 2;
  }
  out_dir = argv[1];
  suffix = argv[2];
  pelorin_test::TestMachine machine;
  Logger::Instance().Start("pelorin_install");
  ProductPaths::Instance().Init("Pelorin");
  QApplication app(argc, argv);
  ui_test::StartQt();

  GlobalConfig& config = GlobalConfig::Instance();
  // Set before the window opens so the path field shows this folder in the shots.
  config.install_dir = "C:\\Program Files\\Veltrix\\Pelorin";
  auto window = std::make_shared<InstallWindow>();
  window->Open();
  ui::SkinWindow* w = window->window();
  // Gives the window time to appear and paint before the first grab.
  QTest::qWait(300);
  Save(w, "install_start");
  ui_test::Click(w, "authorize_option");
  Save(w, "install_start_accepted");
  ui_test::Click(w, "expand_label");
  QTest::qWait(200);
  Save(w, "install_custom");
  // The second click folds the custom card back, so the install starts from the plain start card.
  ui_test::Click(w, "expand_label");
  // The installing card without a pipeline: the progress comes from notifications.
  ui_test::Click(w, "install_btn");
  // With no pipeline running, these notifications alone move the window to its installing card and
  // then its error card.
  window->OnNotify({"download", ComponentType::Pelorin, 42.5, std::nullopt});
  QTest::qWait(200);
  Save(w, "installing");
  window->OnNotify({"error", std::nullopt, std::nullopt, std::nullopt});
  QTest::qWait(100);
  Save(w, "install_error");
  FeedbackGroup group = DefaultFeedbackGroup();
  ShotOfBox(kMessageBoxClass, "box_quit", [&] {
    ShowMessageBox(w, "退出安装", "确定要退出安装Quorva程序吗？", group, "退出", "取消");
  });
  ShotOfBox(kMessageBoxClass, "box_another_installer", [&] {
    ShowMessageBox(nullptr, "下载提示", "检测到有另一安装进程运行中。", group, "确认", "");
  });
  ShotOfBox(kMessageBoxClass, "box_disk_advice", [&] {
    ShowMessageBox(w, "安装建议",
                   "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，"
                   "以获得更流畅的体验",
                   group, "确定", "");
  });
  ShotOfBox(kFeedbackBoxClass, "box_feedback", [&] { ShowFeedbackBox(w, group); });
  // The browse button's folder picker, over the machine's drives.
  machine.machine().CreateDirectories("C:\\Games\\Steam");
  ui_test::WhenShown(kFolderPickerClass, [](QWidget* picker) {
    QTimer::singleShot(100, picker, [picker] {
      Save(picker, "folder_picker");
      // The picker is dismissed with cancel_btn rather than close_btn.
      ui_test::Click(picker, "cancel_btn");
    });
  });
  BrowseForFolder(w, config.install_dir);
  // The install window is released before the SDK window is built.
  window.reset();

  config.display_name = "星际小镇";
  auto sdk = std::make_shared<SdkWindow>();
  sdk->Open();
  QTest::qWait(300);
  Save(sdk->window(), "sdk_start");
  ui_test::Click(sdk->window(), "authorize_option");
  ui_test::Click(sdk->window(), "confirm_btn");
  sdk->OnNotify({"install", ComponentType::PelorinBox, 40.0, 3});
  QTest::qWait(200);
  Save(sdk->window(), "sdk_installing");
  sdk.reset();
  // The logger is stopped only after both windows are gone.
  Logger::Instance().Stop();
  return 0;
}
