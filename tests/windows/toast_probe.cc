// Shows the installer's toast through the Windows kit, as the install does, and prints what the
// kit answered and how long ShowToast held its caller:
//   kit initialised=1 shown=1
//   show_toast_ms=812 bound_ms=5000
// The kit's own calls come first, on a kit of their own, so that ShowToast's first request (which
// initialises the process's kit) is timed as the install meets it.

#include <chrono>
#include <cstdio>

#include "toast/system_toast.h"

int main() {
  auto kit = system_toast::MakeDesktopNotificationKit();
  const bool initialised = kit->Initialize("Quorva安装器", "Quorva安装器");
  const int64_t id = initialised ? kit->Show({"Quorva开始下载", "Quorva将为您在电脑上启动手机软件，请稍候"}) : 0;
  std::printf("kit initialised=%d shown=%d\n", initialised ? 1 : 0, id != 0 ? 1 : 0);

  const auto start = std::chrono::steady_clock::now();
  system_toast::ShowToast("Quorva开始下载", "Quorva将为您在电脑上启动手机软件，请稍候");
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("show_toast_ms=%lld bound_ms=%lld\n", static_cast<long long>(held.count()),
              static_cast<long long>(system_toast::kToastBound.count()));
  std::fflush(stdout);
  std::_Exit(0);  // a kit call still pending must not hold the exit
}
