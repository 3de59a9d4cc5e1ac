#pragma once

// The compact front-end used when a host application's SDK starts the installer
// (--install-ui 1): it asks whether to install the named app, shows one installing card with a
// progress bar, and when done marks the SDK install, hands the command line's pseudo-protocol to
// the store, creates the shortcuts the configuration asks for, and closes. No custom install, no
// carousel, no quit question, no UI events.
//
// Threads: as InstallWindow — construct, Exec/Open and destroy on the main thread; OnNotify and
// the store's messages hand their changes to the window thread. The destructor stops and joins
// the pipeline thread.

#include <QString>
#include <memory>
#include <string>
#include <thread>

#include "ipc/ipc_packet.h"
#include "wrapper/install_wrapper.h"

namespace ui {
class SkinWindow;
}

inline constexpr char kSdkWindowClass[] = "pelorin_install_sdk";

class SdkWindow : public InstallWrapper {
 public:
  // Looks the app up on the back-end (its name replaces display_name, its icon is fetched) and
  // registers for the store's install states.
  SdkWindow();
  ~SdkWindow() override;

  void Exec() override;
  // Builds and shows the window; starts the install at once when the product is installed or
  // install_mode is 1. False when the skin has no layout.
  bool Open();
  // quit_requested, Stop, and the window closes with 1. Any thread.
  void Quit() override;
  void OnNotify(const InstallNotification& notification) override;
  // "InstallerAppInstallState" from the store; false (logged) when malformed.
  bool OnAppInstallState(const ipc::IpcPacket& packet);

  ui::SkinWindow* window() const;
  const std::string& app_icon_path() const { return app_icon_path_; }

 private:
  class Window;

  void InitWindow();
  void OnAgreementClick();
  void StartAction();
  void Completion(bool launch);
  void SetProgress(const QString& text, int value);

  std::unique_ptr<ui::SkinWindow> window_;
  std::string app_icon_path_;
  bool completed_ = false;  // main thread
  std::thread pipeline_thread_;
};
