// The Windows build's toast kit. A Windows toast goes through the WinRT notification manager
// (Windows.UI.Notifications), and Windows shows it only for an application whose Start-menu
// shortcut carries the application user model id. MinGW-w64 as Debian ships it has neither the
// WinRT projection headers nor the runtime activation libraries, so this kit declines to
// initialise: every toast takes the product's failure path ("WinToast::initialize fail"), as on a
// Windows without a notification service.

#include "common/logger.h"
#include "toast/toast_kit.h"

namespace system_toast {
namespace {

class WindowsNotificationKit : public ToastKit {
 public:
  bool Initialize(const std::string&, const std::string&) override {
    LOG("toasts are not available in this build");
    return false;
  }
  int64_t Show(const Toast&) override { return 0; }
};

}  // namespace

std::shared_ptr<ToastKit> MakeDesktopNotificationKit() {
  return std::make_shared<WindowsNotificationKit>();
}

}  // namespace system_toast
