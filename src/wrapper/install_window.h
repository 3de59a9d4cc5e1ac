#pragma once

// The installer window: the default front-end. A borderless 664 by 480 window that shows one of
// its cards (start, custom install, installing, complete; the quit question is a box), takes the
// agreement, the install directory and the shortcut choices, runs the pipeline on a worker
// thread, shows download and install progress over a rotating carousel and, at the end, starts
// the store or the target app. In install-priority mode it stays open after its own install and
// shows the target app's progress that the store reports (IPC message 50001).
//
// Threads: construct, Exec/Open and destroy on the main thread (the QApplication's). OnNotify
// (pipeline thread), the IPC handlers and the worker threads hand every change of the window to
// the main thread (SkinWindow::Post). The destructor stops and joins the threads it started.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/ipc_packet.h"
#include "wrapper/install_wrapper.h"
#include "wrapper/message_box.h"
#include "wrapper/window_kit.h"

namespace ui {
class SkinWindow;
}

inline constexpr int32_t kMsgInstallerAppInstallState = 50001;

// The receiver of the store's "InstallerAppInstallState" (50001): the window front-end alive at
// the time. The IPC handler is registered once per process (the first registration wins), and
// reaches whichever front-end set itself here; `owner` clears only its own entry. Any thread.
void SetAppInstallStateReceiver(const void* owner,
                                std::function<bool(const ipc::IpcPacket&)> receiver);
void ClearAppInstallStateReceiver(const void* owner);

// "{:.2f}% 正在下载{}，请稍后..." and "正在安装{}，请稍后...".
QString DownloadingText(double value, const QString& name);
QString InstallingText(const QString& name);
// Agreement and privacy pages (PELORIN_AGREEMENT_URL, PELORIN_POLICY_URL override them).
std::string AgreementUrl();
std::string PolicyUrl();

// The progress texts' name of a component kind (a notification without one counts as 1).
QString ComponentText(std::optional<ComponentType> type);

class InstallWindow : public InstallWrapper {
 public:
  InstallWindow();
  ~InstallWindow() override;

  // Open, then the window's modal loop until it closes. With the product already installed the
  // window is never shown: the completion runs at once.
  void Exec() override;
  // Builds the window and, when the product is not installed, shows the start card (starting
  // the install at once with install_mode 1). False when the skin has no layout. For Exec and
  // tests.
  bool Open();
  // quit_requested, Stop, the impressions' end by card, and the window closes with 1. Any
  // thread (InstallCtrl code 3 arrives on an IPC thread).
  void Quit() override;
  // Any thread; the window changes on the main thread.
  void OnNotify(const InstallNotification& notification) override;
  // "InstallerAppInstallState" from the store. False (logged) when the packet is malformed.
  bool OnAppInstallState(const ipc::IpcPacket& packet);
  // Replaces the feedback group shown (the group fetch's answer). Any thread.
  void SetFeedbackGroup(FeedbackGroup group);

  ui::SkinWindow* window() const;
  double progress_scale() const { return progress_scale_; }
  int carousel_index() const { return carousel_index_; }

  // Chooses a folder (a Windows path) for the browse button; nullopt when cancelled. The
  // machine's folder picker unless a test sets another.
  using FolderPicker = std::function<std::optional<std::string>(QWidget* owner)>;
  void set_folder_picker(FolderPicker picker) { folder_picker_ = std::move(picker); }

  static constexpr int kCarouselTimerId = 1;
  static constexpr int kCarouselPeriodMs = 5000;

 private:
  class Window;

  // main thread
  void InitWindow();
  void ShowLogo();
  void SetInstallButtonStyle(bool enabled);
  void CardTransition(int to);
  void InstallAction();
  void OnAgreementClick();
  void OnOptionClick(const char* name);
  void OnBrowse();
  void OnClose();
  bool QuitConfirmation(const std::string& source_card);
  void CompletionAction(bool automatic);
  void FinishInstalling();  // the installing card's end and the automatic completion
  void ShowCarouselPage(int page);
  QString CarouselImage(int page) const;
  void ApplyNotify(const InstallNotification& notification);
  void SetProgress(const QString& text, double value);
  void ApplyAppInstallState(const std::string& state, double progress, bool installing_engine);
  void CloseWindow(int result);
  std::string CardByState() const;

  // worker threads
  void DownloadCarousel();
  void StoreWait();
  // Sleeps up to `ms`; false when the window is going away.
  bool Sleep(int ms);
  void Post(std::function<void()> work);

  std::unique_ptr<Window> window_;
  int carousel_index_ = 0;
  double progress_scale_ = 1.0;
  FeedbackGroup feedback_group_;
  QString feedback_template_;
  FolderPicker folder_picker_;
  bool completed_ = false;           // main thread: the completion ran
  bool quit_question_open_ = false;  // main thread

  std::mutex carousel_mutex_;  // guards the carousel entries of GlobalConfig after construction
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mutex_
  std::thread pipeline_thread_;
  std::thread carousel_thread_;
  std::thread store_wait_thread_;
};
