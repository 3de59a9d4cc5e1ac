// The Windows build's toast kit: a notification-area icon with an information balloon
// (Shell_NotifyIcon, NIF_INFO). Windows 10 and later show such a balloon as a toast in the
// notification centre; Wine shows it in its tray. The WinRT notification manager
// (Windows.UI.Notifications) would need projection headers that MinGW-w64 as Debian ships does
// not have, and Wine has no runtime for it.
//
// ShowToast runs every kit call on its one kit thread, so the icon's window is created, used and
// owned by that thread. The window is never shown; it only names the icon to the shell. Without a
// shell tray (a service session, Wine without a display) Shell_NotifyIcon fails and the kit does
// not initialise, which takes the product's failure path.

#include <windows.h>
#include <shellapi.h>

#include "platform/undo_windows_macros.h"

#include <cwchar>
#include <string>

#include "common/logger.h"
#include "toast/toast_kit.h"

namespace system_toast {
namespace {

constexpr UINT kIconId = 1;
constexpr int kProductIconResource = 101;  // the installer's icon, in its own image
constexpr wchar_t kWindowClass[] = L"PelorinToastWindow";

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(size > 0 ? size : 0, L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  }
  return wide;
}

// Copies `text` into a fixed field, cut to fit with its terminating NUL; a cut never splits a
// surrogate pair.
template <size_t N>
void CopyField(wchar_t (&field)[N], const std::wstring& text) {
  size_t length = text.size() < N ? text.size() : N - 1;
  if (length > 0 && length < text.size() && IS_HIGH_SURROGATE(text[length - 1])) --length;
  std::wmemcpy(field, text.data(), length);
  field[length] = L'\0';
}

class WindowsNotificationKit : public ToastKit {
 public:
  bool Initialize(const std::string& app_name, const std::string&) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      LOG("toast window class not registered: {}", GetLastError());
      return false;
    }
    window_ = CreateWindowExW(0, kWindowClass, Wide(app_name).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, instance, nullptr);
    if (window_ == nullptr) {
      LOG("toast window not created: {}", GetLastError());
      return false;
    }
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(kProductIconResource));
    NOTIFYICONDATAW data = Data();
    data.uFlags = NIF_ICON | NIF_TIP;
    // IDI_APPLICATION, the system's generic program icon, when the image carries none.
    data.hIcon = icon != nullptr ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));;
    CopyField(data.szTip, Wide(app_name));
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      LOG("notification icon not added");
      DestroyWindow(window_);
      window_ = nullptr;
      return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);  // an older shell keeps version 0; the balloon is the same
    return true;
  }

  int64_t Show(const Toast& toast) override {
    if (window_ == nullptr) return 0;
    NOTIFYICONDATAW data = Data();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    CopyField(data.szInfoTitle, Wide(toast.first_line));
    CopyField(data.szInfo, Wide(toast.second_line));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return 0;
    return ++shown_;
  }

 private:
  NOTIFYICONDATAW Data() const {
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  HWND window_ = nullptr;
  int64_t shown_ = 0;  // the ids of the balloons shown so far
};

}  // namespace

std::shared_ptr<ToastKit> MakeDesktopNotificationKit() {
  return std::make_shared<WindowsNotificationKit>();
}

}  // namespace system_toast
