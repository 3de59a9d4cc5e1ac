// The Windows desktop. Qt registers window classes of its own ("Qt…QWindowIcon"), so the class a
// window is found by is carried as a window property named after it instead: properties live in
// the window manager's (win32k's, Wine's server's) records and any process of the desktop reads
// them through the window handle.

#include "platform/display.h"

#include <string>

#include "platform/windows/win_util.h"  // first: windows.h before any system header

namespace platform {

namespace {

// The property that marks a window as one of class `class_name`: the name itself, so finding a
// window needs no registration beyond what SetPropW does (a global atom per name).
std::wstring ClassProperty(std::string_view class_name) {
  return L"Pelorin.WindowClass." + win::Wide(class_name);
}

struct Search {
  std::wstring property;
  DWORD own_process = 0;
  HWND found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  if (::GetPropW(window, search->property.c_str()) == nullptr) return TRUE;
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  if (process == search->own_process) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

bool CanShowWindows(std::string* reason) {
  // A service or a scheduled task runs on a window station nobody sees; a window there would wait
  // for a click that never comes.
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (::GetUserObjectInformationW(::GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags,
                                  &needed) &&
      (flags.dwFlags & WSF_VISIBLE) == 0) {
    if (reason != nullptr) *reason = "this process runs on a window station without a desktop";
    return false;
  }
  // A desktop without a display driver (Wine without an X server) refuses every top-level window;
  // ask it for one, never shown, rather than let the window kit find out half way.
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) {
    if (reason != nullptr) *reason = "this desktop accepts no windows (no display)";
    return false;
  }
  ::DestroyWindow(probe);
  return true;
}

bool UsesX11() { return false; }

bool SetWindowClass(uint64_t window, std::string_view, std::string_view class_name) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  return ::SetPropW(hwnd, ClassProperty(class_name).c_str(), reinterpret_cast<HANDLE>(1)) != 0;
}

bool RaiseWindowOfClass(std::string_view class_name) {
  Search search{ClassProperty(class_name), ::GetCurrentProcessId(), nullptr};
  ::EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  HWND window = search.found;
  ::ShowWindow(window, ::IsIconic(window) ? SW_RESTORE : SW_SHOW);
  // The process the user just started may hand the foreground on; the window comes to the top of
  // the z-order even where the system keeps the foreground where it was.
  ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  ::SetForegroundWindow(window);
  return true;
}

// The desktop window manager composes every window since Windows 8.
bool WindowsCanBeTranslucent() { return true; }

}  // namespace platform
