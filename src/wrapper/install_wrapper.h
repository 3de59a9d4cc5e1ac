#pragma once

// The base of every install front-end: the pipeline's notification sink, the owner of the
// pipeline, the answer to the InstallCtrl message (pause, resume, cancel from a peer process) and
// the quit operation every front-end ends with.
//
// Start-up creates one front-end, attaches the pipeline to it and calls Exec on the main thread.
// InstallCtrl arrives on an IPC handler thread; it reaches the front-end that is alive at that
// moment (the process has one), never one being destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "impl/install.h"
#include "impl/install_notify.h"
#include "ipc/ipc_packet.h"

inline constexpr int32_t kMsgInstallCtrl = 50002;

class InstallWrapper : public IInstallNotify {
 public:
  // Registers the InstallCtrl handler with the process's IPC endpoint (the first registration in
  // the process wins) and makes this the front-end that InstallCtrl reaches.
  InstallWrapper();
  // Destroys the pipeline after InstallCtrl can no longer reach it.
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Runs the front-end until the install has ended.
  virtual void Exec() = 0;
  // Ends the install: quit_requested, then Stop on the pipeline. Any thread.
  virtual void Quit();

  // Takes ownership of the pipeline, destroying a previous one.
  void Attach(std::unique_ptr<Install> install);
  Install* install() const { return install_.get(); }

  // The InstallCtrl message: "code" 1 pauses, 2 resumes, 3 quits; other integers and a missing
  // pipeline do nothing. False (logged) when data is not an object with an integer "code" (a
  // boolean or a fraction is not a code).
  bool OnInstallCtrl(const ipc::IpcPacket& packet);

  // Hands each pseudo-protocol string to the store: over IPC (message 10003 to the store's
  // channel) when "PelorinStore.exe" runs, else by starting it from the installed product's
  // versioned directory with --pseudo-protocol; never waits for it.
  static void LaunchStoreWithProtocol(const std::vector<std::string>& protocols);

  // What follows a completed install, the same for every front-end. Nothing when pullup_type is
  // 0; otherwise the configured client_pseudo_protocol goes to the store, else the configured app
  // is opened in the store (LaunchAppInStore), else the store's own window opens. Never waits for
  // the store; failures are logged only. Any thread.
  static void LaunchAfterInstall();

 protected:
  std::unique_ptr<Install> install_;
};
