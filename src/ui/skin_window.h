#pragma once

// A borderless, fixed-size window built from one layout of the skin: the base of the installer's
// windows and boxes. It carries a window class name (the X11 WM_CLASS, which another installer
// looks for), drags the window by its caption area, runs a modal loop that ends with a result,
// fires numbered timers, and runs work that other threads post on the window's thread.
//
// Threads: create, use and destroy on the thread that runs the QApplication (the main thread).
// Only Post may be called from any thread, also after the window is gone (the work is dropped).

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QEventLoop;

namespace ui {

class SkinWindow : public QWidget {
  Q_OBJECT
 public:
  // `layout` is the layout entry of the skin; `caption_height` the top band that drags the
  // window.
  SkinWindow(QString class_name, QString layout, int caption_height, QWidget* owner = nullptr);
  ~SkinWindow() override;

  // Builds the layout as the window's content and sizes the window to the layout's root. False
  // (logged) when the skin has no such layout.
  bool Build();
  const QString& class_name() const { return class_name_; }

  // The named control of the layout, or null when there is none of that type.
  template <class T>
  T* Find(const char* name) const {
    if (content_ == nullptr) return nullptr;
    QString object_name = QString::fromUtf8(name);
    if (content_->objectName() == object_name) return qobject_cast<T*>(content_);
    return content_->findChild<T*>(object_name);
  }

  // Shows the window centred on its owner or the screen, sets its window class, then runs a
  // nested event loop until Close; returns Close's result (0 when the window was destroyed).
  int RunModal();
  // Shows the window centred, without waiting.
  void ShowCentred();
  // Ends RunModal with `result` and hides the window.
  void Close(int result);
  bool closed() const { return closed_; }
  int result() const { return result_; }
  void Minimize();
  void SetClientSize(int width, int height);

  // Starts (or restarts) timer `id` firing every `period_ms`; OnTimer receives it.
  void SetTimer(int id, int period_ms);
  void KillTimer(int id);
  bool TimerRunning(int id) const { return timers_.count(id) != 0; }

  // Runs `work` on the window's thread; any thread. Work posted after the window is destroyed is
  // dropped.
  void Post(std::function<void()> work);

 protected:
  virtual void OnTimer(int id) {}
  // The window manager's close (Alt+F4, the taskbar) and Escape: by default the window closes
  // with 0.
  virtual void OnSystemClose() { Close(0); }

  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct PostTarget;

  // Without a compositor the transparent corners would show black: the window's shape is cut to
  // the layout's rounded rectangle instead.
  void UpdateShape();

  QString class_name_;
  QString layout_;
  int caption_height_;
  QWidget* content_ = nullptr;  // owned by this widget
  QEventLoop* loop_ = nullptr;  // the running RunModal loop
  bool closed_ = false;
  bool closing_ = false;
  bool shaped_ = false;  // the window is cut with a mask (decided when first shown)
  int result_ = 0;
  std::map<int, int> timers_;  // our id → Qt timer id
  std::shared_ptr<PostTarget> post_target_;
};

}  // namespace ui
