#include "platform/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/linux/host_util.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Xlib is opened the first time a display is asked for: most runs (silent installs, the tools)
// never talk to a display, and linking it would load it and its X protocol libraries into every
// process.
struct Xlib {
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XGetClassHint) XGetClassHint = nullptr;
  decltype(&::XGetSelectionOwner) XGetSelectionOwner = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::XInternAtom) XInternAtom = nullptr;
  decltype(&::XMapRaised) XMapRaised = nullptr;
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XQueryTree) XQueryTree = nullptr;
  decltype(&::XSendEvent) XSendEvent = nullptr;
  decltype(&::XSetClassHint) XSetClassHint = nullptr;
  decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
  decltype(&::XSetInputFocus) XSetInputFocus = nullptr;
  decltype(&::XSync) XSync = nullptr;
};

// The loaded library, or null when libX11 is not installed (then there is no display to use).
// Loaded once and kept for the process: a display connection's code must outlive every caller.
const Xlib* X() {
  static const Xlib* x = []() -> const Xlib* {
    std::unique_ptr<Library> library =
        host::OpenLibrary("libX11.so.6", kErrorModNotFound, nullptr, nullptr);
    if (!library) return nullptr;
    auto* table = new Xlib();
    bool complete = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->Symbol(name));
      complete = complete && slot != nullptr;
    };
    bind(table->XFree, "XFree");
    bind(table->XGetClassHint, "XGetClassHint");
    bind(table->XGetSelectionOwner, "XGetSelectionOwner");
    bind(table->XGetWindowProperty, "XGetWindowProperty");
    bind(table->XInternAtom, "XInternAtom");
    bind(table->XMapRaised, "XMapRaised");
    bind(table->XOpenDisplay, "XOpenDisplay");
    bind(table->XQueryTree, "XQueryTree");
    bind(table->XSendEvent, "XSendEvent");
    bind(table->XSetClassHint, "XSetClassHint");
    bind(table->XSetErrorHandler, "XSetErrorHandler");
    bind(table->XSetInputFocus, "XSetInputFocus");
    bind(table->XSync, "XSync");
    if (!complete) {
      delete table;
      return nullptr;
    }
    library.release();  // stays loaded: see above
    return table;
  }();
  return x;
}

std::string QpaPlatform() {
  const char* value = std::getenv("QT_QPA_PLATFORM");
  if (value == nullptr || *value == '\0') return "xcb";
  std::string name(value);
  // "xcb:option=..." selects xcb with options.
  return name.substr(0, name.find(':'));
}

// A server that answers with an error must not end the process (Xlib's default handler exits).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One connection for the process, opened by the first call that needs the server and kept: the
// setup of a connection costs the server several round trips, and a window on its way to the
// screen asks twice (translucency, class). Reopened when DISPLAY names another server; a failed
// open is not kept, so a later call tries again. Xlib connections are not thread-safe: every use
// holds DisplayMutex.
std::mutex& DisplayMutex() {
  static std::mutex mutex;
  return mutex;
}
Display* shared_display = nullptr;  // guarded by DisplayMutex
std::string shared_display_name;    // guarded by DisplayMutex

// The connection to the server of $DISPLAY, or null. The caller holds DisplayMutex.
Display* SharedDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  if (shared_display != nullptr && shared_display_name == name) return shared_display;
  if (X() == nullptr) return nullptr;
  // A connection to a server DISPLAY no longer names is left open, not closed: closing waits for
  // that server, which may be gone, and Xlib ends the process on a lost connection.
  shared_display = nullptr;
  X()->XSetErrorHandler(IgnoreXError);
  shared_display = X()->XOpenDisplay(name);
  if (shared_display != nullptr) shared_display_name = name;
  return shared_display;
}

// The value of a 32-bit property with one item, or `fallback`.
long CardinalProperty(Display* display, Window window, Atom property, long fallback) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long value = fallback;
  if (X()->XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items == 1) value = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) X()->XFree(data);
  return value;
}

bool HasClass(Display* display, Window window, std::string_view class_name) {
  XClassHint hint{};
  if (X()->XGetClassHint(display, window, &hint) == 0) return false;
  bool match = hint.res_class != nullptr && class_name == hint.res_class;
  if (hint.res_name != nullptr) X()->XFree(hint.res_name);
  if (hint.res_class != nullptr) X()->XFree(hint.res_class);
  return match;
}

// Depth-first over the window tree below `window`, at most `budget` windows (a hostile or huge
// tree cannot keep the search going).
Window FindByClass(Display* display, Window window, std::string_view class_name, long self_pid,
                   Atom pid_atom, int depth, int* budget) {
  if (depth > 4 || --*budget < 0) return None;
  if (depth > 0 && HasClass(display, window, class_name) &&
      CardinalProperty(display, window, pid_atom, -1) != self_pid) {
    return window;
  }
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (X()->XQueryTree(display, window, &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    found = FindByClass(display, children[i], class_name, self_pid, pid_atom, depth + 1, budget);
  }
  if (children != nullptr) X()->XFree(children);
  return found;
}

bool WindowManagerSupports(Display* display, Atom atom) {
  Window root = DefaultRootWindow(display);
  Atom supported = X()->XInternAtom(display, "_NET_SUPPORTED", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (X()->XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format,
                              &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items && !found; ++i) found = atoms[i] == atom;
  }
  if (data != nullptr) X()->XFree(data);
  return found;
}

}  // namespace

bool UsesX11() { return QpaPlatform() == "xcb"; }

bool CanShowWindows(std::string* reason) {
  std::string qpa = QpaPlatform();
  if (qpa == "offscreen" || qpa == "minimal") return true;
  if (qpa != "xcb") {
    // Other platforms (wayland, vnc...) decide for themselves; Qt reports their failures.
    return true;
  }
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (reason != nullptr) *reason = "no display: DISPLAY is not set";
    return false;
  }
  std::lock_guard lock(DisplayMutex());
  if (SharedDisplay() == nullptr) {
    if (reason != nullptr) *reason = std::string("no display: cannot open display ") + name;
    return false;
  }
  return true;
}

bool SetWindowClass(uint64_t window, std::string_view instance, std::string_view class_name) {
  if (!UsesX11()) return false;
  std::lock_guard lock(DisplayMutex());
  Display* d = SharedDisplay();
  if (d == nullptr) return false;
  std::string res_name(instance), res_class(class_name);
  XClassHint hint{res_name.data(), res_class.data()};
  X()->XSetClassHint(d, static_cast<Window>(window), &hint);
  X()->XSync(d, False);
  return true;
}

bool WindowsCanBeTranslucent() {
  if (!UsesX11()) return true;
  std::lock_guard lock(DisplayMutex());
  Display* d = SharedDisplay();
  if (d == nullptr) return false;
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  Atom selection = X()->XInternAtom(d, name.c_str(), False);
  return X()->XGetSelectionOwner(d, selection) != None;
}

bool RaiseWindowOfClass(std::string_view class_name) {
  if (!UsesX11()) return false;
  std::lock_guard lock(DisplayMutex());
  Display* d = SharedDisplay();
  if (d == nullptr) return false;
  Atom pid_atom = X()->XInternAtom(d, "_NET_WM_PID", False);
  int budget = 4096;
  Window target = FindByClass(d, DefaultRootWindow(d), class_name, static_cast<long>(getpid()),
                              pid_atom, 0, &budget);
  if (target == None) return false;

  X()->XMapRaised(d, target);
  Atom active = X()->XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (WindowManagerSupports(d, active)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager-like tool acting for the user
    event.xclient.data.l[1] = CurrentTime;
    X()->XSendEvent(d, DefaultRootWindow(d), False,
                    SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    X()->XSetInputFocus(d, target, RevertToParent, CurrentTime);
  }
  X()->XSync(d, False);
  return true;
}

}  // namespace platform
