// A second installer while the first one's window is open, on a real X server (Xvfb) with a
// window manager (openbox): the second shows the "another installer" box, and once it is
// confirmed the first window comes back to the front (_NET_ACTIVE_WINDOW) from being minimised.
// The second exits with 0 with result 101 in its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e_fixture.h"

// Xlib's macros (None, Bool, Status) would clash with the test framework's names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace e2e {
namespace {

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The first top-level window (any depth below the root) whose WM_CLASS class is `name`.
Window FindClass(Display* d, Window w, const std::string& name) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) != 0) {
    bool match = hint.res_class != nullptr && name == hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) found = FindClass(d, children[i], name);
  if (children != nullptr) XFree(children);
  return found;
}

Window ActiveWindow(Display* d) {
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && items == 1) {
    w = *reinterpret_cast<Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return w;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

class RaiseX11Test : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    display_name_ = ":" + std::to_string(150 + getpid() % 50);
    xvfb_ = Spawn({"Xvfb", display_name_, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    ASSERT_GT(xvfb_, 0);
    ASSERT_TRUE(WaitFor([&] { return (display_ = XOpenDisplay(display_name_.c_str())) != nullptr; },
                        std::chrono::seconds(10)));
    setenv("DISPLAY", display_name_.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    wm_ = Spawn({"openbox", "--sm-disable"});
    ASSERT_GT(wm_, 0);
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(WaitFor(
        [&] {
          Atom type;
          int format;
          unsigned long items = 0, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False,
                             AnyPropertyType, &type, &format, &items, &after, &data);
          if (data != nullptr) XFree(data);
          return items == 1;
        },
        std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    Stop(wm_);
    Stop(xvfb_);
    unsetenv("DISPLAY");
    E2eTest::TearDown();
  }

  Window WaitForClass(const std::string& name) {
    Window w = None;
    WaitFor(
        [&] {
          w = FindClass(display_, DefaultRootWindow(display_), name);
          return w != None && Viewable(display_, w);
        },
        std::chrono::seconds(30));
    return w;
  }

  // Clicks at the centre of `child`'s area inside `window`, as a user would.
  void ClickAt(Window window, int x, int y) {
    Window unused;
    int root_x = 0, root_y = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                          &unused);
    XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, 50);
    XFlush(display_);
  }

  std::string display_name_;
  pid_t xvfb_ = -1, wm_ = -1;
  Display* display_ = nullptr;
};

TEST_F(RaiseX11Test, SecondInstallerShowsTheBoxAndRaisesTheFirstWindow) {
  ServeCatalog(DemoComponents());
  std::unique_ptr<Process> first = Start({{"install_mode", 0}});
  Window first_window = WaitForClass("pelorin_install");
  ASSERT_NE(first_window, None) << Log();
  XIconifyWindow(display_, first_window, DefaultScreen(display_));
  XSync(display_, False);
  ASSERT_TRUE(WaitFor([&] { return !Viewable(display_, first_window); }, std::chrono::seconds(10)));

  std::unique_ptr<Process> second = Start({{"install_mode", 0}});
  Window box = WaitForClass("pelorin_install_messagebox");
  ASSERT_NE(box, None);
  EXPECT_FALSE(Viewable(display_, first_window));
  // The box's only button, 确认 (112 by 40 at 268,160), sits in the middle of the room right of
  // the feedback link at the bottom of the 464 by 220 box.
  ClickAt(box, 324, 180);

  RunResult result = second->Wait(std::chrono::seconds(60));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(WaitFor([&] { return Viewable(display_, first_window); }, std::chrono::seconds(10)));
  EXPECT_TRUE(
      WaitFor([&] { return ActiveWindow(display_) == first_window; }, std::chrono::seconds(10)));
  EXPECT_TRUE(first->Running());
  // The second run's "dt_error" may still be queued when its bounded shutdown ends; its log
  // shows the result it reported.
  EXPECT_EQ(LogCount("another installer is running, result code 101"), 1u);
}

}  // namespace
}  // namespace e2e
