#include <libnotify/notify.h>

#include "common/logger.h"
#include "toast/toast_kit.h"

namespace system_toast {
namespace {

// A long toast stays about 25 seconds.
constexpr int kLongDurationMs = 25000;

class DesktopNotificationKit : public ToastKit {
 public:
  bool Initialize(const std::string& app_name, const std::string& app_user_model_id) override {
    (void)app_user_model_id;  // freedesktop notifications know the application by its name
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return false;
    // notify_init does not reach the bus. Asking the service who it is does, so toasts count as
    // available only when a notification service answers.
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec_version = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec_version)) {
      LOG("no notification service answers on the session bus");
      return false;
    }
    LOG("notification service: {} {} {}", name ? name : "", vendor ? vendor : "",
        version ? version : "");
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec_version);
    // A service that reads markup in the body would take "<" or "&" in a line for markup; ours
    // are plain text.
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap != nullptr; cap = cap->next) {
      if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) body_markup_ = true;
    }
    g_list_free_full(caps, g_free);
    return true;
  }

  int64_t Show(const Toast& toast) override {
    gchar* body = body_markup_ ? g_markup_escape_text(toast.second_line.c_str(), -1)
                               : g_strdup(toast.second_line.c_str());
    NotifyNotification* notification =
        notify_notification_new(toast.first_line.c_str(), body, nullptr);
    g_free(body);
    notify_notification_set_timeout(notification, kLongDurationMs);
    GError* error = nullptr;
    gint id = 0;
    if (notify_notification_show(notification, &error)) {
      g_object_get(notification, "id", &id, nullptr);
    } else {
      LOG("notification service: {}", error != nullptr ? error->message : "no answer");
      g_clear_error(&error);
    }
    g_object_unref(notification);
    return id;
  }

 private:
  bool body_markup_ = false;  // written by Initialize, read by Show, both on the kit's thread
};

}  // namespace

std::shared_ptr<ToastKit> MakeDesktopNotificationKit() {
  return std::make_shared<DesktopNotificationKit>();
}

}  // namespace system_toast
