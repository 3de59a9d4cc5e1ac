// The Windows build has no window kit (Debian ships no Qt for MinGW), so it can show no windows;
// the window front-end then ends as it does on a Linux host without a display.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include "platform/display.h"

namespace platform {

bool CanShowWindows(std::string* reason) {
  if (reason != nullptr) *reason = "this build has no window kit";
  return false;
}

bool UsesX11() { return false; }

bool SetWindowClass(uint64_t, std::string_view, std::string_view) { return false; }

bool RaiseWindowOfClass(std::string_view) { return false; }

// The desktop window manager composes every window since Windows 8.
bool WindowsCanBeTranslucent() { return true; }

}  // namespace platform
