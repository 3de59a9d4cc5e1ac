#pragma once

// The front-end of unattended installs: no window, no message loop. Exec runs the pipeline on the
// calling thread (the main thread) and returns when the install has ended; the process then exits
// with GlobalConfig's result_code.

#include "wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  // Installs when the product is not installed yet; otherwise reports "complete" at once.
  void Exec() override;
  // "complete": the registry touch, ui_state 3, the launch after install, Quit. "error": Quit.
  // Other statuses are ignored (there is nothing to show).
  void OnNotify(const InstallNotification& notification) override;
};
