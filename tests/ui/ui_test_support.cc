/*
 * Helpers the window tests use to drive Qt. StartQt must run first: it brings up the offscreen
 * application and the packed skin. After that, FindWindow and WhenShown find visible top-level
 * windows by object name, and Click and WaitFor act on them. Overlaps and CutTexts both walk the
 * same set of layout-placed controls from Controls, comparing geometry mapped into window
 * coordinates and measured text widths. StorePacket builds the store-to-installer state packet
 * that tests feed to the IPC handlers.
 */
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "ipc/client_type.h"
#include "ui/skin.h"
#include "ui/widgets.h"
#include "wrapper/install_window.h"

namespace ui_test {

void StartQt() {
  // The last argument 0 keeps any platform the caller already chose; only an unset variable
  // becomes offscreen.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ui::EnsureApplication();
  // An empty archive means no skin has been loaded in this process yet, so the file is read and
  // loaded only on the first call.
  if (ui::Skin::Instance().archive().empty()) {
    // The archive is read in binary mode so its bytes reach Load unchanged.
    std::ifstream file(PELORIN_SKIN_ZIP, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string error;
    // On failure the ASSERT returns from StartQt, so the second EnsureApplication is skipped.
    ASSERT_TRUE(ui::Skin::Instance().Load(bytes.str(), &error)) << error;
    ui::EnsureApplication();  // again, now with the skin's stylesheet
  }
}

QWidget* FindWindow(const QString& class_name) {
  // Only a visible window matches, so a window that has been created but not yet shown reads as
  // absent.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == class_name && widget->isVisible()) return widget;
  }
  return nullptr;
}

void WhenShown(const QString& class_name, std::function<void(QWidget*)> action) {
  // The counter and the callback live in shared_ptrs so every rescheduled copy of the lambda
  // shares one count; the lambda holds its own pointer so it can post itself again.
  auto tries = std::make_shared<int>(0);
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [class_name, action, tries, poll] {
    if (QWidget* window = FindWindow(class_name)) {
      action(window);
      return;
    }
    // Up to 1000 retries 10 ms apart give the 10 s bound; after that, polling stops and action
    // never runs.
    if (++*tries > 1000) {
      ADD_FAILURE() << class_name.toStdString() << " never appeared";
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  // The first check is posted, not run now, so it happens inside whatever event loop the caller
  // enters next, such as a modal box's nested loop.
  QTimer::singleShot(0, *poll);
}

void Click(QWidget* window, const char* name) {
  auto* button = window->findChild<QAbstractButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isVisible()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

bool WaitFor(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

namespace {

// The controls the layout places: every visible widget under a panel (or the root) that is not a
// panel itself; what Qt puts inside a control (an edit's parts) is the control's own.
std::vector<QWidget*> Controls(QWidget* window) {
  std::vector<QWidget*> controls;
  // findChildren is recursive, so nested parts of controls appear here too and are filtered out by
  // their parent below.
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window) || qobject_cast<ui::ImagePanel*>(widget) != nullptr) continue;
    QWidget* parent = widget->parentWidget();
    // A widget whose parent is neither the root nor an ImagePanel belongs to a control, such as
    // the inner parts of an edit, and is skipped.
    bool placed = parent == window || qobject_cast<ui::ImagePanel*>(parent) != nullptr;
    if (placed) controls.push_back(widget);
  }
  return controls;
}

QRect InWindow(QWidget* widget, QWidget* window) {
  // mapTo gives the top-left corner in window coordinates, so controls under different panels are
  // compared in one frame.
  return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

}  // namespace

std::vector<std::string> Overlaps(QWidget* window,
                                  const std::vector<std::pair<std::string, std::string>>& allowed) {
  std::vector<std::string> found;
  std::vector<QWidget*> controls = Controls(window);
  for (size_t i = 0; i < controls.size(); ++i) {
    // j starts past i, so each unordered pair is tested exactly once.
    for (size_t j = i + 1; j < controls.size(); ++j) {
      std::string a = controls[i]->objectName().toStdString();
      std::string b = controls[j]->objectName().toStdString();
      bool exempt = false;
      // Both orders of each allowed pair are checked; an exempt pair is never reported, even when
      // the rectangles intersect.
      for (const auto& [x, y] : allowed)
        exempt = exempt || (a == x && b == y) || (a == y && b == x);
      // Rectangles that only abut share no area and do not count as intersecting.
      if (!exempt && InWindow(controls[i], window).intersects(InWindow(controls[j], window))) {
        found.push_back(a + " × " + b);
      }
    }
  }
  return found;
}

std::vector<std::string> CutTexts(QWidget* window) {
  std::vector<std::string> found;
  for (QWidget* control : Controls(window)) {
    std::string name = control->objectName().toStdString();
    if (auto* label = qobject_cast<ui::TextLabel*>(control)) {
      if (label->text().isEmpty()) continue;
      QRect room = label->contentsRect();
      if (label->wordWrap()) {
        // A wrapping label is cut only when the height its text needs at the current width exceeds
        // its height; its width is not checked.
        if (label->heightForWidth(label->width()) > label->height()) {
          found.push_back(name + ": " + label->text().toStdString());
        }
        continue;
      }
      QString shown = label->ShownText();
      // Labels are measured against contentsRect, which excludes margins; buttons below are
      // measured against TextRect.
      bool fits = label->fontMetrics().horizontalAdvance(shown) <= room.width();
      // Shown text passes only if it is the full text or ends in an ellipsis; any other difference
      // counts as an unmarked cut.
      bool whole_or_marked = shown == label->text() || shown.endsWith(QChar(0x2026));
      if (!fits || !whole_or_marked) found.push_back(name + ": " + shown.toStdString());
    } else if (auto* button = qobject_cast<ui::ImageButton*>(control)) {
      if (button->text().isEmpty()) continue;
      QString shown = button->ShownText();
      bool fits = button->fontMetrics().horizontalAdvance(shown) <= button->TextRect().width();
      bool whole_or_marked = shown == button->text() || shown.endsWith(QChar(0x2026));
      if (!fits || !whole_or_marked) found.push_back(name + ": " + shown.toStdString());
    } else if (qobject_cast<QLabel*>(control) != nullptr) {
      // A plain QLabel has no ShownText to check, so it is reported outright.
      found.push_back(name + ": a label that does not shorten its text");
    }
  }
  return found;
}

ipc::IpcPacket StorePacket(nlohmann::json data) {
  ipc::IpcPacket packet;
  // The sender, receiver and message id are fixed; only data varies between packets.
  packet.from = ipc::kClientAppStore;
  packet.to = ipc::kClientInstaller;
  packet.msg_id = kMsgInstallerAppInstallState;
  packet.data = std::move(data);
  return packet;
}

}  // namespace ui_test
