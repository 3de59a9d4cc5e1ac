#include <libnotify/notify.h>

#include <memory>
#include <type_traits>

#include "common/logger.h"
#include "platform/current_machine.h"
#include "toast/toast_kit.h"

namespace system_toast {
namespace {

// A long toast stays about 25 seconds.
constexpr int kLongDurationMs = 25000;

// libnotify and the GLib it stands on are opened through the machine when the first toast is
// asked for, not linked: most runs show no toast, and linking them would load GLib, GIO and
// gdk-pixbuf into every process at start.
struct Notify {
  decltype(&::notify_init) notify_init = nullptr;
  decltype(&::notify_is_initted) notify_is_initted = nullptr;
  decltype(&::notify_get_server_info) notify_get_server_info = nullptr;
  decltype(&::notify_get_server_caps) notify_get_server_caps = nullptr;
  decltype(&::notify_notification_new) notify_notification_new = nullptr;
  decltype(&::notify_notification_set_timeout) notify_notification_set_timeout = nullptr;
  decltype(&::notify_notification_show) notify_notification_show = nullptr;
  decltype(&::g_object_get) g_object_get = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_free) g_free = nullptr;
  decltype(&::g_strdup) g_strdup = nullptr;
  decltype(&::g_strcmp0) g_strcmp0 = nullptr;
  decltype(&::g_markup_escape_text) g_markup_escape_text = nullptr;
  decltype(&::g_list_free_full) g_list_free_full = nullptr;
  decltype(&::g_clear_error) g_clear_error = nullptr;
};

// The libraries stay loaded for the process once opened: libnotify keeps its connection and
// application name process-wide. Null (logged) when one is missing.
const Notify* LoadNotify() {
  platform::Machine& machine = platform::Current();
  platform::WinError error = platform::kErrorSuccess;
  std::string detail;
  std::unique_ptr<platform::Library> libraries[3];
  const char* const names[3] = {"libnotify.so.4", "libgobject-2.0.so.0", "libglib-2.0.so.0"};
  for (int i = 0; i < 3; ++i) {
    libraries[i] = machine.LoadLibrary(names[i], &error, &detail);
    if (!libraries[i]) {
      LOG("{} not loaded (error {}): {}", names[i], error, detail);
      return nullptr;
    }
  }
  const platform::Library& notify = *libraries[0];
  const platform::Library& gobject = *libraries[1];
  const platform::Library& glib = *libraries[2];
  auto table = std::make_unique<Notify>();
  bool complete = true;
  auto bind = [&complete](const platform::Library& library, auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.Symbol(name));
    if (slot == nullptr) LOG("{} missing from the notification libraries", name);
    complete = complete && slot != nullptr;
  };
  bind(notify, table->notify_init, "notify_init");
  bind(notify, table->notify_is_initted, "notify_is_initted");
  bind(notify, table->notify_get_server_info, "notify_get_server_info");
  bind(notify, table->notify_get_server_caps, "notify_get_server_caps");
  bind(notify, table->notify_notification_new, "notify_notification_new");
  bind(notify, table->notify_notification_set_timeout, "notify_notification_set_timeout");
  bind(notify, table->notify_notification_show, "notify_notification_show");
  bind(gobject, table->g_object_get, "g_object_get");
  bind(gobject, table->g_object_unref, "g_object_unref");
  bind(glib, table->g_free, "g_free");
  bind(glib, table->g_strdup, "g_strdup");
  bind(glib, table->g_strcmp0, "g_strcmp0");
  bind(glib, table->g_markup_escape_text, "g_markup_escape_text");
  bind(glib, table->g_list_free_full, "g_list_free_full");
  bind(glib, table->g_clear_error, "g_clear_error");
  if (!complete) return nullptr;
  for (auto& library : libraries) library.release();
  return table.release();
}

class DesktopNotificationKit : public ToastKit {
 public:
  bool Initialize(const std::string& app_name, const std::string& app_user_model_id) override {
    (void)app_user_model_id;  // freedesktop notifications know the application by its name
    static const Notify* loaded = LoadNotify();  // one kit per process (toast_kit.h)
    if (loaded == nullptr) return false;
    api_ = loaded;
    const Notify& n = *api_;
    if (!n.notify_is_initted() && !n.notify_init(app_name.c_str())) return false;
    // notify_init does not reach the bus. Asking the service who it is does, so toasts count as
    // available only when a notification service answers.
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec_version = nullptr;
    if (!n.notify_get_server_info(&name, &vendor, &version, &spec_version)) {
      LOG("no notification service answers on the session bus");
      return false;
    }
    LOG("notification service: {} {} {}", name ? name : "", vendor ? vendor : "",
        version ? version : "");
    n.g_free(name);
    n.g_free(vendor);
    n.g_free(version);
    n.g_free(spec_version);
    // A service that reads markup in the body would take "<" or "&" in a line for markup; ours
    // are plain text.
    GList* caps = n.notify_get_server_caps();
    for (GList* cap = caps; cap != nullptr; cap = cap->next) {
      if (n.g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) body_markup_ = true;
    }
    n.g_list_free_full(caps, n.g_free);
    return true;
  }

  int64_t Show(const Toast& toast) override {
    const Notify& n = *api_;
    gchar* body = body_markup_ ? n.g_markup_escape_text(toast.second_line.c_str(), -1)
                               : n.g_strdup(toast.second_line.c_str());
    NotifyNotification* notification =
        n.notify_notification_new(toast.first_line.c_str(), body, nullptr);
    n.g_free(body);
    n.notify_notification_set_timeout(notification, kLongDurationMs);
    GError* error = nullptr;
    gint id = 0;
    if (n.notify_notification_show(notification, &error)) {
      n.g_object_get(notification, "id", &id, nullptr);
    } else {
      LOG("notification service: {}", error != nullptr ? error->message : "no answer");
      n.g_clear_error(&error);
    }
    n.g_object_unref(notification);
    return id;
  }

 private:
  bool body_markup_ = false;     // written by Initialize, read by Show, both on the kit's thread
  const Notify* api_ = nullptr;  // set by a successful Initialize, which comes before any Show
};

}  // namespace

std::shared_ptr<ToastKit> MakeDesktopNotificationKit() {
  return std::make_shared<DesktopNotificationKit>();
}

}  // namespace system_toast
