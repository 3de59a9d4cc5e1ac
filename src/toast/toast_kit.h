#pragma once

// The kit a toast goes through: it names the application to the notification system and shows
// toasts. The installer's own operation over it is system_toast::ShowToast; tests put a kit of
// their own in its place to make it fail or hang.

#include <cstdint>
#include <memory>
#include <string>

namespace system_toast {

// A toast of two text lines, shown for the long duration with the system's default sound.
struct Toast {
  std::string first_line;   // the title
  std::string second_line;  // the text below it
};

class ToastKit {
 public:
  virtual ~ToastKit() = default;
  // Names the application (its display name and its application user model id) and prepares the
  // kit; true when toasts can be shown. Called once, before any Show.
  virtual bool Initialize(const std::string& app_name, const std::string& app_user_model_id) = 0;
  // Shows the toast; its id, 0 when it was not shown.
  virtual int64_t Show(const Toast& toast) = 0;
};

// The kit over the desktop notification service (freedesktop notifications on the session
// D-Bus, through libnotify). Its calls block on the bus; ShowToast bounds them. It is available
// when a notification service answers on the session bus. One kit per process: libnotify keeps
// its application name and connection process-wide.
std::shared_ptr<ToastKit> MakeDesktopNotificationKit();

}  // namespace system_toast
