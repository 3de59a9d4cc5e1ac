// The feedback action on a real X server (Xvfb, Qt's xcb platform): the diagnosis identifiers the
// message box's feedback link puts on the clipboard are what another program (xclip) reads back,
// byte for byte, while the installer owns the selection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QProcess>
#include <QRegion>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "feedback_wiring_support.h"
#include "support/test_machine.h"
#include "ui_test_support.h"
#include "wrapper/message_box.h"

// clang-format off
// Last: Xlib's macros (Status, Bool, None) break Qt's headers included after it.
#include <X11/Xlib.h>
// clang-format on

extern char** environ;

namespace ui_feedback_test {
namespace {

// One X server for the whole process: the QApplication lives until the process ends, so the
// server outlives every test.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string number = std::to_string(200 + getpid() % 50);
    const std::string display = ":" + number;
    std::vector<std::string> argv = {"Xvfb",        display,     "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
    const std::string socket = "/tmp/.X11-unix/X" + number;
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << "Xvfb did not start on " << display;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

::testing::Environment* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// xclip asks the selection's owner (this process) for the text, so the event loop must run
// while it waits.
std::string ReadClipboardWithXclip() {
  QProcess xclip;
  xclip.start("xclip", {"-o", "-selection", "clipboard"});
  EXPECT_TRUE(ui_test::WaitFor([&] { return xclip.state() == QProcess::NotRunning; }));
  EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
  return xclip.readAllStandardOutput().toStdString();
}

TEST_F(FeedbackWiringTest, TheMessageBoxLinkPutsTheDiagnosisOnTheX11Clipboard) {
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  const FeedbackGroup group{"424242424", "https://g.example/join"};
  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    ui_test::Click(box, "feedback_icon");
    ui_test::Click(box, "confirm_btn");
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "x", group, "ok", ""), 1);

  std::vector<nlohmann::json> uploads = NewUploads();
  ASSERT_THAT(uploads, ::testing::SizeIs(1));
  const std::string remote = uploads[0]["params"]["remote_path"];
  EXPECT_EQ(ReadClipboardWithXclip(), ExpectedClipboard(remote));
  // The package the back-end kept is the one the clipboard names.
  EXPECT_TRUE(std::filesystem::exists(SavedUpload(remote))) << remote;
}

}  // namespace
}  // namespace ui_feedback_test

namespace ui_feedback_test {
namespace {

// The box's shape once it is shown: cut to its rounded corners with a mask when no compositing
// manager runs (else the transparent corners show black), left whole when one does.
QRegion ShownBoxMask() {
  QRegion mask;
  ui_test::WhenShown(kMessageBoxClass, [&mask](QWidget* box) {
    mask = box->mask();
    ui_test::Click(box, "close_btn");
  });
  ShowMessageBox(nullptr, "t", "x", FeedbackGroup{"1", "https://g.example/join"}, "ok", "");
  return mask;
}

TEST(X11ShapeTest, RoundedCornersAreCutWithoutACompositorAndLeftToOneWhenItRuns) {
  pelorin_test::TestMachine machine;
  ui_test::StartQt();
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  QRegion mask = ShownBoxMask();
  ASSERT_FALSE(mask.isEmpty());
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_FALSE(mask.contains(QPoint(463, 219)));
  EXPECT_TRUE(mask.contains(QPoint(4, 4)));
  EXPECT_TRUE(mask.contains(QPoint(232, 0)));
  EXPECT_TRUE(mask.contains(QPoint(463, 110)));

  // A compositing manager owns the screen's _NET_WM_CM_S0 selection.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(ShownBoxMask().isEmpty());
  XCloseDisplay(display);
}

}  // namespace
}  // namespace ui_feedback_test
