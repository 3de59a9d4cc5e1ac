/*
 * Checks named mutexes on a Machine: a name exists exactly while some handle to it is open, names
 * match by namespace and exact spelling, separate machines keep separate names, and a mutex held
 * by another process is visible here and disappears when that process is killed. The cross-process
 * test spawns platform_test_helper in hold-mutex mode and waits for the ready file it writes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_machine.h"

// environ is handed to posix_spawn so the helper inherits PELORIN_MACHINE and opens the same
// machine.
extern char** environ;

namespace platform {
namespace {

using pelorin_test::TestMachine;

// Probes with OpenMutex; success and file-not-found are the only codes expected, and any other
// code fails the test while still counting as absent.
bool Exists(Machine& m, const std::string& name) {
  std::unique_ptr<MutexHandle> handle;
  const WinError e = m.OpenMutex(name, &handle);
  EXPECT_TRUE(e == kErrorSuccess || e == kErrorFileNotFound) << e;
  return e == kErrorSuccess && handle != nullptr;
}

TEST(MutexTest, ExistsWhileAHandleIsOpen) {
  TestMachine tm;
  Machine& m = tm.machine();
  EXPECT_FALSE(Exists(m, "Global\\PelorinInstaller.exe"));

  std::unique_ptr<MutexHandle> first;
  bool existed = true;
  ASSERT_EQ(m.CreateMutex("Global\\PelorinInstaller.exe", true, &first, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(Exists(m, "Global\\PelorinInstaller.exe"));
  // Namespaces are distinct; no prefix means Local; the rest of a name is exact.
  EXPECT_FALSE(Exists(m, "Local\\PelorinInstaller.exe"));
  EXPECT_FALSE(Exists(m, "PelorinInstaller.exe"));
  EXPECT_FALSE(Exists(m, "Global\\pelorininstaller.exe"));
  EXPECT_FALSE(Exists(m, "Global\\PelorinInstaller.exe-2300200001"));

  std::unique_ptr<MutexHandle> second;
  ASSERT_EQ(m.CreateMutex("Global\\PelorinInstaller.exe", true, &second, &existed), kErrorSuccess);
  EXPECT_TRUE(existed);
  ASSERT_NE(second, nullptr);

  first->Release();  // ownership goes, the handle stays
  first.reset();
  EXPECT_TRUE(Exists(m, "Global\\PelorinInstaller.exe"));  // the second handle keeps it
  second.reset();
  EXPECT_FALSE(Exists(m, "Global\\PelorinInstaller.exe"));

  std::unique_ptr<MutexHandle> local;
  // A name with neither a Global nor a Local prefix lands in Local, and the slashes and colon in
  // it stay part of the name.
  ASSERT_EQ(m.CreateMutex("odd/name\\with:chars", false, &local, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(Exists(m, "Local\\odd/name\\with:chars"));
}

TEST(MutexTest, MachinesDoNotShareMutexes) {
  TestMachine a;
  TestMachine b;
  std::unique_ptr<MutexHandle> handle;
  bool existed = true;
  ASSERT_EQ(a.machine().CreateMutex("Global\\x", true, &handle, &existed), kErrorSuccess);
  EXPECT_TRUE(Exists(a.machine(), "Global\\x"));
  EXPECT_FALSE(Exists(b.machine(), "Global\\x"));
}

// Runs the helper as a child that holds a mutex, and kills and reaps it no later than its own
// destruction.
class Holder {
 public:
  // Starts the helper, which joins the current machine through PELORIN_MACHINE and holds `name`.
  Holder(const std::string& name, const std::string& ready) : ready_(ready) {
    const std::string helper = std::string(PELORIN_BIN_DIR) + "/platform_test_helper";
    std::vector<std::string> args = {helper, "hold-mutex", name, ready};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until posix_spawn returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Holder() { Kill(); }

  // The helper's answer to "already existed", once it holds the mutex.
  std::string WaitReady() {
    // Polls for up to about ten seconds (1000 tries of 10 ms); if the file never appears, the
    // empty read makes the caller's comparison fail.
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ready_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Kill() {
    // pid_ is 0 before a spawn and after a kill, so a second call, such as the destructor's after
    // an explicit Kill, does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    // Reaping the child makes sure it has fully ended before the test checks that its mutex is
    // gone.
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string ready_;
};

TEST(MutexTest, HeldAcrossProcessesAndFreedWhenTheHolderIsKilled) {
  TestMachine tm;
  Machine& m = tm.machine();
  const std::string name = "Global\\PelorinInstaller.exe";

  Holder holder(name, tm.root() + "/ready1");
  // "0" means the helper created the mutex rather than finding it.
  ASSERT_EQ(holder.WaitReady(), "0");
  EXPECT_TRUE(Exists(m, name));
  std::unique_ptr<MutexHandle> handle;
  bool existed = false;
  ASSERT_EQ(m.CreateMutex(name, true, &handle, &existed), kErrorSuccess);
  EXPECT_TRUE(existed);
  // Dropping this handle leaves the helper as the only holder.
  handle.reset();

  // A second process finds the first one's mutex.
  Holder second(name, tm.root() + "/ready2");
  EXPECT_EQ(second.WaitReady(), "1");
  second.Kill();

  // SIGKILL gives the holder no chance to clean up; the mutex must still be gone.
  holder.Kill();
  EXPECT_FALSE(Exists(m, name));
  ASSERT_EQ(m.CreateMutex(name, true, &handle, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
}

}  // namespace
}  // namespace platform
