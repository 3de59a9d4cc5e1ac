// The end of a silent install as the desktop sees it, through the real PelorinInstaller.exe: the
// download toast arriving at a real notification service (dunst on a private session bus under
// Xvfb), the install going on when there is no service or the service hangs, and the shortcuts
// the install leaves, read back with lnkinfo.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/registry.h"
#include "e2e_fixture.h"
#include "support/lnkinfo.h"
#include "support/test_util.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kFirstLine[] = "Quorva开始下载";
constexpr char kSecondLine[] = "Quorva将为您在电脑上启动手机软件，请稍候";

bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A private session bus (dbus-run-session) with a virtual display (Xvfb) and dunst printing every
// notification it receives into dunst.txt. Runs in a process group of its own, which destruction
// ends.
class NotificationDaemon {
 public:
  explicit NotificationDaemon(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    const fs::path script = dir_ / "session.sh";
    // The session ends with the test process, even when that dies without cleaning up.
    std::ofstream(script) << R"(#!/bin/sh
cd "$1" || exit 1
echo "$DBUS_SESSION_BUS_ADDRESS" > address.tmp && mv address.tmp address
Xvfb -displayfd 3 -nolisten tcp 3>display >xvfb.log 2>&1 &
xvfb=$!
i=0; while [ ! -s display ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
DISPLAY=:$(cat display) stdbuf -oL dunst -print > dunst.txt 2> dunst.err &
echo $! > dunst.pid
i=0; while [ $i -lt 300 ]; do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
      grep -q true; then touch ready; break; fi
  sleep 0.1; i=$((i+1))
done
while kill -0 "$2" 2>/dev/null; do sleep 1; done
kill -CONT $(cat dunst.pid); kill $(cat dunst.pid) $xvfb
)";
    fs::permissions(script, fs::perms::owner_all);
    std::string program = "/usr/bin/dbus-run-session";
    std::vector<std::string> args = {program, "--", script.string(), dir_.string(),
                                     std::to_string(getpid())};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The bus's own messages go beside the others, not into the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "session.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~NotificationDaemon() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGCONT);  // a stopped dunst takes no SIGTERM
    kill(-pid_, SIGTERM);
    if (!pelorin_test::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                               std::chrono::seconds(5))) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    kill(-pid_, SIGKILL);  // what outlived the session (a display server ignoring SIGTERM)
  }

  // Waits (bounded) until dunst owns the notification name on the bus.
  bool Ready() {
    return pid_ > 0 && pelorin_test::WaitFor([&] { return fs::exists(dir_ / "ready"); },
                                             std::chrono::seconds(30));
  }
  std::string Address() const {
    std::string address = pelorin_test::ReadWholeFile(dir_ / "address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    return address;
  }
  // What dunst printed so far.
  std::string Printed() const { return pelorin_test::ReadWholeFile(dir_ / "dunst.txt"); }
  // Stops dunst: it keeps its name on the bus and answers nothing.
  void Hang() { kill(std::stoi(pelorin_test::ReadWholeFile(dir_ / "dunst.pid")), SIGSTOP); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ToastE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = address;
  }
  void TearDown() override {
    if (saved_address_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    E2eTest::TearDown();
  }
  // The first program a notification service needs that is not installed; empty when none.
  static std::string MissingProgram() {
    for (const char* program : {"dbus-run-session", "dbus-send", "Xvfb", "dunst", "stdbuf"}) {
      if (!HaveProgram(program)) return program;
    }
    return {};
  }
  // Starts the notification service and points the installers started from now on at its bus.
  std::unique_ptr<NotificationDaemon> StartDaemon() {
    auto daemon = std::make_unique<NotificationDaemon>(WorkDir() + "/session");
    if (!daemon->Ready()) return nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon->Address().c_str(), 1);
    return daemon;
  }
  std::string Folder(platform::KnownFolder folder) {
    return machine_->machine().KnownFolderPath(folder).value_or("");
  }

  std::optional<std::string> saved_address_;
};

#define REQUIRE_NOTIFICATION_PROGRAMS()                                          \
  if (std::string missing = MissingProgram(); !missing.empty()) {                \
    GTEST_SKIP() << missing << " is not installed (packages dbus, xvfb, dunst)"; \
  }

// With the install tips on, the toast's two lines reach the notification service under the
// installer's name, and the install completes with both shortcuts, which point at the launcher.
TEST_F(ToastE2eTest, ToastArrivesAndShortcutsPointAtTheLauncher) {
  REQUIRE_NOTIFICATION_PROGRAMS();
  if (!pelorin_test::LnkinfoAvailable()) GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  auto daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr) << "the notification service did not start";
  RunResult run = Run(json::object(), {"--show-install-tips", "1"});
  ASSERT_EQ(run.exit_code, 0);
  ExpectCompleteDemoInstall();

  // The toast is shown (and answered) before the download starts, so it has arrived by now.
  ASSERT_TRUE(WaitFor([&] { return daemon->Printed().find(kSecondLine) != std::string::npos; },
                      std::chrono::seconds(10)))
      << daemon->Printed();
  const std::string printed = daemon->Printed();
  EXPECT_EQ(Count(printed, "summary: '" + std::string(kFirstLine) + "'"), 1u) << printed;
  EXPECT_EQ(Count(printed, "body: '" + std::string(kSecondLine) + "'"), 1u) << printed;
  EXPECT_EQ(Count(printed, "appname: 'Quorva安装器'"), 1u) << printed;
  EXPECT_EQ(LogCount("WinToast::initialize fail") + LogCount("showToast fail"), 0u);

  const std::string launcher =
      "C:\\Program Files\\Veltrix\\Pelorin\\Application\\PelorinLauncher.exe";
  EXPECT_TRUE(Exists(launcher));
  const struct {
    std::string link;
    std::string arguments;
  } links[] = {
      {Folder(platform::KnownFolder::kDesktop) + "\\Quorva.lnk",
       "--from \"2\" --launch-proc-name \"PelorinStore.exe\" "},
      {Folder(platform::KnownFolder::kCommonPrograms) + "\\Quorva.lnk",
       "--from \"4\" --launch-proc-name \"PelorinStore.exe\" "},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.link);
    auto info = pelorin_test::ReadLnk(Host(link.link));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Get("Local path"), launcher);
    EXPECT_EQ(info->Get("Command line arguments"), link.arguments);
  }
  EXPECT_EQ(registry::ReadQword(platform::Hive::kCurrentUser, std::string(kProductKey) + "\\Mark",
                                "pcqrv.sdk.desktop_link.mark"),
            1u);
}

// Without the option no toast is asked for; on a product already installed no shortcut is made.
TEST_F(ToastE2eTest, NoTipsNoToastAndNoShortcutsForAnInstalledProduct) {
  REQUIRE_NOTIFICATION_PROGRAMS();
  auto daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr) << "the notification service did not start";
  ASSERT_EQ(Run().exit_code, 0);
  const std::string desktop_link = Folder(platform::KnownFolder::kDesktop) + "\\Quorva.lnk";
  ASSERT_TRUE(Exists(desktop_link));
  fs::remove(Host(desktop_link));
  ASSERT_EQ(Run(json::object(), {"--show-install-tips", "1"}).exit_code, 0);
  EXPECT_FALSE(Exists(desktop_link));
  EXPECT_EQ(daemon->Printed().find("summary:"), std::string::npos) << daemon->Printed();
  EXPECT_EQ(LogCount("WinToast::initialize fail") + LogCount("showToast fail"), 0u);
}

// No service on the bus: the failure line, and the install goes on.
TEST_F(ToastE2eTest, WithoutAServiceTheInstallGoesOn) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + WorkDir() + "/no-bus").c_str(), 1);
  RunResult run = Run(json::object(), {"--show-install-tips", "1"});
  ASSERT_EQ(run.exit_code, 0);
  ExpectCompleteDemoInstall();
  EXPECT_EQ(LogCount("WinToast::initialize fail"), 1u);
}

// A service that holds its name on the bus and never answers costs the install a bounded wait.
TEST_F(ToastE2eTest, HungServiceDoesNotHoldTheInstall) {
  REQUIRE_NOTIFICATION_PROGRAMS();
  auto daemon = StartDaemon();
  ASSERT_NE(daemon, nullptr) << "the notification service did not start";
  daemon->Hang();
  RunResult run = Run(json::object(), {"--show-install-tips", "1"});
  ASSERT_EQ(run.exit_code, 0);
  ExpectCompleteDemoInstall();
  EXPECT_EQ(LogCount("WinToast::initialize fail"), 1u);
}

}  // namespace
}  // namespace e2e
