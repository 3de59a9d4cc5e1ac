#include "platform/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace {

std::string QpaPlatform() {
  const char* value = std::getenv("QT_QPA_PLATFORM");
  if (value == nullptr || *value == '\0') return "xcb";
  std::string name(value);
  // "xcb:option=..." selects xcb with options.
  return name.substr(0, name.find(':'));
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A server that answers with an error must not end the process (Xlib's default handler exits).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

DisplayPtr OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  XSetErrorHandler(IgnoreXError);
  return DisplayPtr(XOpenDisplay(name));
}

// The value of a 32-bit property with one item, or `fallback`.
long CardinalProperty(Display* display, Window window, Atom property, long fallback) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long value = fallback;
  if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items == 1) value = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

bool HasClass(Display* display, Window window, std::string_view class_name) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  bool match = hint.res_class != nullptr && class_name == hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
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
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    found = FindByClass(display, children[i], class_name, self_pid, pid_atom, depth + 1, budget);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool WindowManagerSupports(Display* display, Atom atom) {
  Window root = DefaultRootWindow(display);
  Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items && !found; ++i) found = atoms[i] == atom;
  }
  if (data != nullptr) XFree(data);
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
  if (!OpenDisplay()) {
    if (reason != nullptr) *reason = std::string("no display: cannot open display ") + name;
    return false;
  }
  return true;
}

bool SetWindowClass(uint64_t window, std::string_view instance, std::string_view class_name) {
  if (!UsesX11()) return false;
  DisplayPtr display = OpenDisplay();
  if (!display) return false;
  std::string res_name(instance), res_class(class_name);
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(display.get(), static_cast<Window>(window), &hint);
  XSync(display.get(), False);
  return true;
}

bool WindowsCanBeTranslucent() {
  if (!UsesX11()) return true;
  DisplayPtr display = OpenDisplay();
  if (!display) return false;
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display.get()));
  Atom selection = XInternAtom(display.get(), name.c_str(), False);
  return XGetSelectionOwner(display.get(), selection) != None;
}

bool RaiseWindowOfClass(std::string_view class_name) {
  if (!UsesX11()) return false;
  DisplayPtr display = OpenDisplay();
  if (!display) return false;
  Display* d = display.get();
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  int budget = 4096;
  Window target = FindByClass(d, DefaultRootWindow(d), class_name, static_cast<long>(getpid()),
                              pid_atom, 0, &budget);
  if (target == None) return false;

  XMapRaised(d, target);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (WindowManagerSupports(d, active)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager-like tool acting for the user
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
  } else {
    XSetInputFocus(d, target, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  return true;
}

}  // namespace platform
