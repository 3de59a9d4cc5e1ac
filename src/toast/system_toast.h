#pragma once

// Toasts: short notices on the user's desktop, shown through a toast kit (toast_kit.h; on this
// machine the desktop notification service). ShowToast never fails its caller and never holds it
// long: a toast whose kit calls (initialisation and show together) have not answered within
// kToastBound counts as failed, and the pending call goes on in the background.
//
// Any thread may call ShowToast. The first call initialises the kit, once for the process (a
// concurrent first call waits for it); when that fails no later toast is attempted.

#include <chrono>
#include <memory>
#include <string>

#include "toast/toast_kit.h"

namespace system_toast {

// The longest a toast request waits for the kit, initialisation and show together.
inline constexpr std::chrono::milliseconds kToastBound{5000};

// Shows a two-line toast. Logs "WinToast::initialize fail" when toasts are not available and
// "showToast fail" when the kit could not show it; nothing else reaches the caller.
void ShowToast(const std::string& first_line, const std::string& second_line);

// Replaces the process's kit (the desktop notification kit until then), forgets whether toasts
// were available and bounds each toast by `bound`. For tests; not while a toast is shown.
void SetKitForTesting(std::shared_ptr<ToastKit> kit,
                      std::chrono::milliseconds bound = kToastBound);

}  // namespace system_toast
