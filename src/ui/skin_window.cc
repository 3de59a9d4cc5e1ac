#include "ui/skin_window.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <mutex>

#include "common/logger.h"
#include "platform/display.h"
#include "ui/skin.h"

namespace ui {

// Lets other threads reach the window while it lives: Post locks, and the destructor clears
// `window` under the same lock, so no work is queued for a destroyed window.
struct SkinWindow::PostTarget {
  std::mutex mutex;
  SkinWindow* window = nullptr;  // guarded by mutex
};

SkinWindow::SkinWindow(QString class_name, QString layout, int caption_height, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint),
      class_name_(std::move(class_name)),
      layout_(std::move(layout)),
      caption_height_(caption_height),
      post_target_(std::make_shared<PostTarget>()) {
  post_target_->window = this;
  setAttribute(Qt::WA_TranslucentBackground);
  setObjectName(class_name_);
  setWindowIcon(ProductIcon());
  if (owner != nullptr) setWindowModality(Qt::WindowModal);
}

SkinWindow::~SkinWindow() {
  {
    std::lock_guard lock(post_target_->mutex);
    post_target_->window = nullptr;
  }
  if (loop_ != nullptr) loop_->exit(0);
}

bool SkinWindow::Build() {
  std::unique_ptr<QWidget> content = Skin::Instance().LoadLayout(layout_);
  if (!content) return false;
  QSize size = content->size();
  content_ = content.release();
  content_->setParent(this);
  content_->move(0, 0);
  setFixedSize(size);
  return true;
}

void SkinWindow::SetClientSize(int width, int height) {
  setFixedSize(width, height);
  if (content_ != nullptr) content_->resize(width, height);
  UpdateShape();
}

void SkinWindow::UpdateShape() {
  if (!shaped_) return;
  int radius = content_ != nullptr ? content_->property("cornerRadius").toInt() : 0;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius, radius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void SkinWindow::ShowCentred() {
  QRect area;
  if (parentWidget() != nullptr) {
    area = parentWidget()->window()->frameGeometry();
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  }
  if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2));
  show();
  raise();
  activateWindow();
}

int SkinWindow::RunModal() {
  closed_ = false;
  ShowCentred();
  if (!closed_) {
    QEventLoop loop;
    loop_ = &loop;
    QPointer<SkinWindow> alive(this);
    loop.exec();
    if (!alive) return 0;
    loop_ = nullptr;
  }
  return result_;
}

void SkinWindow::Close(int result) {
  if (closed_) return;
  closed_ = true;
  result_ = result;
  for (const auto& [id, qt_id] : timers_) killTimer(qt_id);
  timers_.clear();
  closing_ = true;
  hide();
  closing_ = false;
  if (loop_ != nullptr) loop_->exit(result);
}

void SkinWindow::Minimize() { showMinimized(); }

void SkinWindow::SetTimer(int id, int period_ms) {
  KillTimer(id);
  timers_[id] = startTimer(period_ms);
}

void SkinWindow::KillTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  killTimer(it->second);
  timers_.erase(it);
}

void SkinWindow::Post(std::function<void()> work) {
  std::shared_ptr<PostTarget> target = post_target_;
  std::lock_guard lock(target->mutex);
  if (target->window == nullptr) return;
  // A queued call is discarded by Qt if the receiver is destroyed before it runs.
  QMetaObject::invokeMethod(target->window, std::move(work), Qt::QueuedConnection);
}

void SkinWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->position().y() < caption_height_ &&
      windowHandle() != nullptr) {
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(event);
}

void SkinWindow::closeEvent(QCloseEvent* event) {
  if (closing_ || closed_) {
    event->accept();
    return;
  }
  event->ignore();
  OnSystemClose();
}

void SkinWindow::keyPressEvent(QKeyEvent* event) {
  // Escape would close a dialog; these windows end only through their own buttons.
  if (event->key() == Qt::Key_Escape) return;
  QWidget::keyPressEvent(event);
}

void SkinWindow::timerEvent(QTimerEvent* event) {
  for (const auto& [id, qt_id] : timers_) {
    if (qt_id == event->timerId()) {
      OnTimer(id);
      return;
    }
  }
  QWidget::timerEvent(event);
}

void SkinWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shaped_ && !platform::WindowsCanBeTranslucent()) {
    shaped_ = true;
    UpdateShape();
  }
  // The window manager and a second installer find the window by this class (a no-op where
  // windows have no such mark, as on Qt's offscreen platform).
  std::string name = class_name_.toStdString();
  platform::SetWindowClass(winId(), name, name);
}

}  // namespace ui
