#pragma once

// The windows live in a module of their own, "PelorinWindowKit.dll", because the window toolkit
// they are built on costs every run tens of milliseconds of library loading before main, and a
// silent install, a download-only run or an install-only run shows no window at all. The
// installer carries the module in its image (resource "CUSTOM" 105) and releases and loads it
// through the machine the first time a window is about to be shown; runs that show none never
// touch it.
//
// This header is the whole contract between the two: no toolkit type crosses it. The module
// exports one C function, kWindowKitFactory, of type CreateWindowKitFunction. It is built against
// the installer itself and reaches the installer's configuration, log, machine and analytics as
// the installer's own code does (one process-wide copy of each).
//
// Main thread only: the kit is loaded, its windows are created and run, and its boxes are shown
// on the thread that runs start-up and the front-end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class InstallWrapper;

inline constexpr char kWindowKitName[] = "PelorinWindowKit.dll";
inline constexpr char kWindowKitResourceType[] = "CUSTOM";
inline constexpr uint32_t kWindowKitResourceId = 105;
inline constexpr char kWindowKitFactory[] = "PelorinCreateWindowKit";
// Raised whenever this contract changes; a module of another version refuses to start.
inline constexpr uint32_t kWindowKitVersion = 1;

// Window class of the installer window (raised by a second installer).
inline constexpr char kInstallWindowClass[] = "pelorin_install";

class WindowKit {
 public:
  // The front-ends, ready for Attach and Exec. The skin is loaded and the application created on
  // the first call.
  virtual std::shared_ptr<InstallWrapper> CreateInstallWindow() = 0;
  virtual std::shared_ptr<InstallWrapper> CreateSdkWindow() = 0;
  // The small modal box with the feedback group (fetched from the back-end; the built-in group
  // once `feedback_wait` has passed without an answer). An empty `cancel` shows one button.
  // 1 confirm, -1 cancel, 0 closed.
  virtual int ShowMessageBox(const std::string& title, const std::string& text,
                             const std::string& confirm, const std::string& cancel,
                             std::chrono::milliseconds feedback_wait) = 0;

 protected:
  ~WindowKit() = default;  // the kit lives as long as the process
};

// The module's one export. Returns nullptr when `version` is not the kit's own.
using CreateWindowKitFunction = WindowKit* (*)(uint32_t version);

// Releases the module from the running executable's resource into the product temp directory's
// "install-resources", loads it and creates the kit; later calls return the same kit. Null when
// any step fails, with *error saying which in one line (nothing loaded then; a later call tries
// again). The module stays loaded until the process ends. Main thread.
WindowKit* LoadWindowKit(std::string* error);
