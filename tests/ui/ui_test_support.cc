#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "ipc/client_type.h"
#include "ui/skin.h"
#include "wrapper/install_window.h"

namespace ui_test {

void StartQt() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ui::EnsureApplication();
  if (ui::Skin::Instance().archive().empty()) {
    std::ifstream file(PELORIN_SKIN_ZIP, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string error;
    ASSERT_TRUE(ui::Skin::Instance().Load(bytes.str(), &error)) << error;
    ui::EnsureApplication();  // again, now with the skin's stylesheet
  }
}

QWidget* FindWindow(const QString& class_name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == class_name && widget->isVisible()) return widget;
  }
  return nullptr;
}

void WhenShown(const QString& class_name, std::function<void(QWidget*)> action) {
  auto tries = std::make_shared<int>(0);
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [class_name, action, tries, poll] {
    if (QWidget* window = FindWindow(class_name)) {
      action(window);
      return;
    }
    if (++*tries > 1000) {
      ADD_FAILURE() << class_name.toStdString() << " never appeared";
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
}

void Click(QWidget* window, const char* name) {
  auto* button = window->findChild<QAbstractButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isVisible()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

bool WaitFor(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

ipc::IpcPacket StorePacket(nlohmann::json data) {
  ipc::IpcPacket packet;
  packet.from = ipc::kClientAppStore;
  packet.to = ipc::kClientInstaller;
  packet.msg_id = kMsgInstallerAppInstallState;
  packet.data = std::move(data);
  return packet;
}

}  // namespace ui_test
