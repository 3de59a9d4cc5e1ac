/*
 * Checks how a Machine runs programs: StartProcess maps a Windows program path, its parameters,
 * working directory and exit code onto a host process, refuses a held image once another file is
 * renamed over its path, finds bare names as the shell does, and hands documents and URLs to the
 * configured opener. Further tests cover the per-machine process list, facts of the running
 * process, shared memory names, RunHidden's output cap and time-out, and per-thread priorities.
 * Most tests copy platform_test_helper into the machine under a Windows name and choose its
 * behaviour through the parameters, which become the helper's arguments.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "platform/thread_priority.h"
#include "support/test_machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using pelorin_test::TestMachine;

// The host path of the helper program, built from PELORIN_BIN_DIR.
const std::string kHelper = std::string(PELORIN_BIN_DIR) + "/platform_test_helper";

// Polls for up to about ten seconds for the file, then returns its text, or an empty string if it
// never appeared.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the helper into the machine under a Windows program name.
std::string InstallHelper(TestMachine& tm, const std::string& windows_path) {
  // HostPath gives where the copy goes; parent directories are made because a fresh machine need
  // not have them.
  const std::string host = tm.HostPath(windows_path);
  fs::create_directories(fs::path(host).parent_path());
  // overwrite_existing lets a test install the same Windows name more than once.
  fs::copy_file(kHelper, host, fs::copy_options::overwrite_existing);
  return host;
}

TEST(ProcessTest, WaitGivesTheExitCode) {
  TestMachine tm;
  InstallHelper(tm, R"(C:\Tools\Setup.exe)");
  struct Case {
    std::string parameters;
    uint32_t code;
  };
  // "kill-self" ends by SIGKILL, which reads as exit code 1.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"crash", 0xC0000005},  // a crash reads as the access violation it would be on Windows
      {"kill-self", 1},
  };
  for (const Case& c : cases) {
    // 12345 is a sentinel, so an unchanged value would show the code was never written.
    uint32_t code = 12345;
    // The lower-case path still finds the file installed in mixed case; the last option asks
    // StartProcess to wait and fill in code.
    EXPECT_EQ(tm.machine().StartProcess({R"(c:\tools\setup.exe)", c.parameters, "", true}, &code),
              kErrorSuccess);
    EXPECT_EQ(code, c.code) << c.parameters;
  }
  // Without waiting: started, code 0.
  uint32_t code = 12345;
  EXPECT_EQ(tm.machine().StartProcess({R"(C:\Tools\Setup.exe)", "exit 9", "", false}, &code),
            kErrorSuccess);
  // Without waiting, code is set to 0 rather than left at the sentinel.
  EXPECT_EQ(code, 0u);
}

// A program that was checked is started from the caller's open file: the path must still name
// that file, and one renamed over the path since is refused instead of started.
TEST(ProcessTest, StartsTheHeldImageOnlyWhileThePathNamesIt) {
  TestMachine tm;
  const std::string host = InstallHelper(tm, R"(C:\Tools\Checked.exe)");
  WinError error = 1;
  std::unique_ptr<File> held =
      tm.machine().OpenFile(R"(C:\Tools\Checked.exe)", OpenMode::kRead, &error);
  ASSERT_NE(held, nullptr);
  StartOptions options{R"(C:\Tools\Checked.exe)", "exit 5", "", true};
  // image points at the open File, so StartProcess starts from it as long as the path still names
  // the same file.
  options.image = held.get();
  uint32_t code = 0;
  EXPECT_EQ(tm.machine().StartProcess(options, &code), kErrorSuccess);
  EXPECT_EQ(code, 5u);

  fs::copy_file(kHelper, host + ".new");
  // Copying and renaming puts a different file at the same path, while held still refers to the
  // old one.
  fs::rename(host + ".new", host);
  code = 12345;
  EXPECT_EQ(tm.machine().StartProcess(options, &code), kErrorAccessDenied);
  // A refused start also sets code to 0.
  EXPECT_EQ(code, 0u);
}

TEST(ProcessTest, ParametersDirectoryAndEnvironment) {
  TestMachine tm;
  InstallHelper(tm, R"(C:\Tools\Setup.exe)");
  ASSERT_EQ(tm.machine().CreateDirectories(R"(C:\Work Dir)"), kErrorSuccess);
  const std::string out = tm.root() + "/args.json";
  // The string follows Windows command-line quoting: quotes group words, backslashes before a
  // quote are halved with an odd one escaping the quote, "" is an empty argument, and backslashes
  // not before a quote stay literal; "args" and the out path are consumed by the helper itself.
  const std::string parameters =
      "args " + out + R"( --name "some value" a\\\"b "" "C:\Program Files\x\\" plain)";
  uint32_t code = 1;
  // The working directory is given in lower case and maps to the existing "Work Dir".
  ASSERT_EQ(tm.machine().StartProcess({R"(C:\Tools\Setup.exe)", parameters, R"(c:\work dir)", true},
                                      &code),
            kErrorSuccess);
  EXPECT_EQ(code, 0u);
  const nlohmann::json got = nlohmann::json::parse(WaitForFile(out));
  EXPECT_EQ(got["argv"], nlohmann::json::array({"--name", "some value", R"(a\"b)", "",
                                                R"(C:\Program Files\x\)", "plain"}));
  EXPECT_EQ(got["cwd"], tm.root() + "/drives/c/Work Dir");
  // The helper reports PELORIN_MACHINE, showing the child runs on the same machine.
  EXPECT_EQ(got["machine"], tm.root());
}

TEST(ProcessTest, ProgramsAreFoundLikeTheShellFindsThem) {
  TestMachine tm;
  InstallHelper(tm, R"(C:\Windows\System32\wmic.exe)");
  uint32_t code = 0;
  // A bare name with no extension is found as wmic.exe in System32.
  EXPECT_EQ(tm.machine().StartProcess({"wmic", "exit 3", "", true}, &code), kErrorSuccess);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(tm.machine().StartProcess({R"(C:\Tools\none.exe)", "", "", true}, &code),
            kErrorFileNotFound);
  EXPECT_EQ(tm.machine().StartProcess({"none", "", "", true}, &code), kErrorFileNotFound);
  // The program exists but the directory does not, which gives kErrorDirectory rather than
  // file-not-found.
  EXPECT_EQ(tm.machine().StartProcess({"wmic", "", R"(C:\NoSuchDir)", true}, &code),
            kErrorDirectory);
  // A file named .exe that is no program for this host.
  ASSERT_EQ(tm.machine().WriteFile(R"(C:\fake.exe)", "MZ not an image"), kErrorSuccess);
  EXPECT_EQ(tm.machine().StartProcess({R"(C:\fake.exe)", "", "", true}, &code), kErrorBadExeFormat);
}

TEST(ProcessTest, DocumentsAndUrlsGoToTheOpener) {
  // The opener is the helper, whose fallback mode writes its first argument to opened.txt in the
  // machine root.
  TestMachine tm({{"opener", kHelper}});
  Machine& m = tm.machine();
  const std::string opened = tm.root() + "/opened.txt";

  ASSERT_EQ(m.WriteFile(R"(C:\readme.txt)", "doc"), kErrorSuccess);
  uint32_t code = 99;
  // The parameters are not passed on; the opener receives the document's host path in its real
  // spelling.
  EXPECT_EQ(m.StartProcess({R"(C:\README.TXT)", "ignored", "", true}, &code), kErrorSuccess);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForFile(opened), tm.root() + "/drives/c/readme.txt");
  // Removing the file makes the next WaitForFile wait for a new write.
  fs::remove(opened);

  // A URL reaches the opener as one argument, exactly; no shell ever sees it.
  const std::string url = "https://example.com/a b?x=1&y=$(touch injected);rm -rf x";
  EXPECT_EQ(m.StartProcess({url, "", "", false}, &code), kErrorSuccess);
  EXPECT_EQ(WaitForFile(opened), url);
  // The absence of the file shows the $(...) in the URL was never run.
  EXPECT_FALSE(fs::exists(tm.root() + "/injected"));

  // An empty opener and a missing opener both give kErrorNoAssociation.
  TestMachine none({{"opener", ""}});
  EXPECT_EQ(none.machine().StartProcess({"https://example.com", "", "", false}, &code),
            kErrorNoAssociation);
  TestMachine missing({{"opener", "/no/such/opener"}});
  EXPECT_EQ(missing.machine().StartProcess({"https://example.com", "", "", false}, &code),
            kErrorNoAssociation);
}

TEST(ProcessTest, ProcessListShowsThisMachinesProgramsByName) {
  TestMachine tm;
  TestMachine other;
  InstallHelper(tm, R"(C:\Program Files\Veltrix\PelorinStore.exe)");
  InstallHelper(other, R"(C:\Program Files\Veltrix\OtherMachine.exe)");
  ASSERT_EQ(tm.machine().StartProcess(
                {R"(C:\Program Files\Veltrix\PelorinStore.exe)", "sleep", "", false}, nullptr),
            kErrorSuccess);
  ASSERT_EQ(other.machine().StartProcess(
                {R"(C:\Program Files\Veltrix\OtherMachine.exe)", "sleep", "", false}, nullptr),
            kErrorSuccess);

  // Returns the pid of the first process whose name matches ignoring case, or 0 when none does.
  const auto scan = [](Machine& m, const std::string& name) {
    for (const ProcessInfo& p : m.Processes()) {
      if (EqualsIgnoreCase(p.exe_name, name)) return p.pid;
    }
    return 0u;
  };
  // StartProcess returns once the program is in the list: no polling needed.
  const uint32_t store = scan(tm.machine(), "pelorinstore.exe");
  const uint32_t foreign = scan(other.machine(), "OtherMachine.exe");
  EXPECT_NE(store, 0u);
  EXPECT_NE(foreign, 0u);
  // Each machine's list leaves out programs started on the other machine.
  EXPECT_EQ(scan(tm.machine(), "OtherMachine.exe"), 0u);
  EXPECT_EQ(scan(other.machine(), "PelorinStore.exe"), 0u);
  // The full name has sixteen characters, one more than Linux keeps in a process's comm name, so a
  // name cut to fifteen would mean that field was reported.
  for (ProcessInfo p : tm.machine().Processes()) EXPECT_NE(p.exe_name, "PelorinStore.ex");
  // The sleepers are killed by pid, since nothing else ends them before their minute is up.
  if (store != 0) kill(static_cast<pid_t>(store), SIGKILL);
  if (foreign != 0) kill(static_cast<pid_t>(foreign), SIGKILL);
}

TEST(ProcessTest, FactsOfTheRunningProcess) {
  // Facts from machine.json take the place of what the host reports.
  TestMachine tm({{"elevated", false}, {"locale", "zh-CN"}});
  EXPECT_FALSE(tm.machine().IsElevated());
  EXPECT_EQ(tm.machine().UserLocale(), std::make_pair(std::string("zh"), std::string("CN")));
  EXPECT_EQ(tm.machine().CurrentProcessId(), static_cast<uint32_t>(getpid()));
  const std::string module = tm.machine().ModulePath();
  // The test program lives outside the machine root, so its path maps through Z:, the host's root.
  EXPECT_EQ(module.rfind("Z:\\", 0), 0u) << module;
  // 14 is the length of "\platform_test", the end of the path.
  EXPECT_EQ(module.substr(module.size() - 14), "\\platform_test") << module;

  // Null facts make the machine fall back to the host: root for elevation, the locale environment
  // for the locale.
  TestMachine host({{"elevated", nullptr}, {"locale", nullptr}});
  EXPECT_EQ(host.machine().IsElevated(), geteuid() == 0);
  const char* lc_all = getenv("LC_ALL");
  const std::string saved_lc_all = lc_all ? lc_all : "";
  const char* lc_messages = getenv("LC_MESSAGES");
  const std::string saved_lc_messages = lc_messages ? lc_messages : "";
  // The locale variables are saved first and restored at the end; LC_MESSAGES is cleared so only
  // LC_ALL is set for these checks.
  unsetenv("LC_MESSAGES");
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(host.machine().UserLocale(), std::make_pair(std::string("en"), std::string("US")));
  setenv("LC_ALL", "C", 1);
  // The C locale names no language or country, so both parts are empty.
  EXPECT_EQ(host.machine().UserLocale(), std::make_pair(std::string(), std::string()));
  if (lc_all)
    setenv("LC_ALL", saved_lc_all.c_str(), 1);
  else
    unsetenv("LC_ALL");
  // LC_MESSAGES is set back only if it had a value; otherwise it stays unset.
  if (lc_messages) setenv("LC_MESSAGES", saved_lc_messages.c_str(), 1);
}

TEST(ProcessTest, SharedMemoryNamesBelongToTheirMachine) {
  TestMachine a;
  TestMachine b;
  const std::string name = a.machine().SharedMemoryName(Namespace::kGlobal, "ipc/10008\\chan");
  // Each name begins with one slash and holds no other, the form shm_open takes.
  EXPECT_EQ(name.rfind("/pelorin-", 0), 0u);
  EXPECT_EQ(name.find('/', 1), std::string::npos);
  EXPECT_NE(name, b.machine().SharedMemoryName(Namespace::kGlobal, "ipc/10008\\chan"));
  EXPECT_NE(name, a.machine().SharedMemoryName(Namespace::kLocal, "ipc/10008\\chan"));
  EXPECT_NE(name, a.machine().SharedMemoryName(Namespace::kGlobal, "ipc_10008_chan"));
  // A 400-character name must be shortened to at most 255 characters and still differ from one
  // that differs only in its last character.
  const std::string long_a = a.machine().SharedMemoryName(Namespace::kLocal, std::string(400, 'x'));
  const std::string long_b =
      a.machine().SharedMemoryName(Namespace::kLocal, std::string(399, 'x') + "y");
  EXPECT_LE(long_a.size(), 255u);
  EXPECT_NE(long_a, long_b);
  // The names are usable as they are.
  for (const std::string& n : {name, long_a}) {
    // O_EXCL creates the object fresh, showing the name is accepted as is; each object is unlinked
    // straight after.
    const int fd = shm_open(n.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << n;
    if (fd >= 0) {
      close(fd);
      shm_unlink(n.c_str());
    }
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A shell script under a Windows program name, standing in for a console program.
void InstallScript(TestMachine& tm, const std::string& windows_path, const std::string& body) {
  const std::string host = tm.HostPath(windows_path);
  fs::create_directories(fs::path(host).parent_path());
  // The script gets a shebang line, and owner_all permissions make it executable.
  std::ofstream(host) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(host, fs::perms::owner_all);
}

TEST(ProcessTest, RunHiddenCapturesOutputWithinItsBounds) {
  TestMachine tm;
  Machine& m = tm.machine();
  std::string output;
  uint32_t code = 0;
  // $1 receives "two words" as one argument, and standard error is captured into the same output
  // after the echo to standard output.
  InstallScript(tm, R"(C:\Tools\talk.exe)", R"(echo "out:$1"; echo err >&2; exit 3)");
  ASSERT_EQ(m.RunHidden(R"(C:\Tools\talk.exe)", R"("two words")", std::chrono::seconds(30), &output,
                        &code),
            kErrorSuccess);
  EXPECT_EQ(output, "out:two words\nerr\n");
  EXPECT_EQ(code, 3u);

  // A flood is cut at the cap, and the program still runs to its end.
  InstallScript(tm, R"(C:\Tools\flood.exe)", "head -c 3000000 /dev/zero | tr '\\0' a");
  // 3000000 bytes exceed kMaxHiddenOutput; the output holds exactly the cap, and code 0 shows the
  // program ran to its end.
  ASSERT_EQ(m.RunHidden(R"(C:\Tools\flood.exe)", "", std::chrono::seconds(60), &output, &code),
            kErrorSuccess);
  EXPECT_EQ(output.size(), kMaxHiddenOutput);
  EXPECT_EQ(code, 0u);

  // A program that never ends is killed after the time-out with what it started.
  const std::string pid_file = tm.root() + "/child.pid";
  // The script starts a background sleep and records its pid, so the test can see whether the
  // time-out reaches that grandchild too.
  InstallScript(tm, R"(C:\Tools\hang.exe)",
                "echo started; sleep 600 & echo $! > " + pid_file + "; wait");
  EXPECT_EQ(m.RunHidden(R"(C:\Tools\hang.exe)", "", std::chrono::milliseconds(300), &output, &code),
            kErrorTimeout);
  // What the program wrote before the time-out is kept.
  EXPECT_EQ(output, "started\n");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // SIGKILL lands at once but the process takes a moment to end.
  std::string state;
  // Polls for up to about five seconds until /proc/<pid>/stat is gone or shows state Z, either of
  // which means the grandchild has ended.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    state.clear();
    std::getline(stat, state);
    if (state.empty() || state.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;

  // A missing program gives file-not-found and leaves the output empty.
  EXPECT_EQ(m.RunHidden(R"(C:\Tools\none.exe)", "", std::chrono::seconds(1), &output, &code),
            kErrorFileNotFound);
  EXPECT_EQ(output, "");
}

// The nice value of one thread of this process, read back from the system rather than from our
// own bookkeeping.
int NiceOfThread(pid_t tid) {
  // getpriority can rightly return -1, so errno is cleared first to tell that apart from a
  // failure; on Linux PRIO_PROCESS with a thread id reads that thread's nice value.
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

TEST(ThreadPriorityTest, LevelsApplyToTheCallingThreadOnly) {
  // The main thread's nice value is taken as the process's level.
  const int process_nice = NiceOfThread(getpid());
  const struct {
    ThreadPriority level;
    int offset;
  } cases[] = {{ThreadPriority::kLowest, 10},
               {ThreadPriority::kBelowNormal, 5},
               {ThreadPriority::kNormal, 0}};
  // A new thread changes its own level, so the main thread keeps the baseline.
  std::thread([&] {
    // SYS_gettid gives the kernel thread id that getpriority takes.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (const auto& c : cases) {
      // Going back up needs the privilege this test may lack; a refusal must leave the level.
      const int before = NiceOfThread(tid);
      const bool applied = SetCurrentThreadPriority(c.level);
      // Levels are offsets from the process's nice value, capped at 19: with a process nice of 12,
      // kLowest gives min(22, 19) = 19.
      EXPECT_EQ(NiceOfThread(tid), applied ? std::min(process_nice + c.offset, 19) : before)
          << static_cast<int>(c.level);
      // CurrentThreadNiceOffset must agree with what the system reports for the thread.
      EXPECT_EQ(CurrentThreadNiceOffset(), NiceOfThread(tid) - process_nice);
    }
  }).join();
  EXPECT_EQ(NiceOfThread(getpid()), process_nice);  // the caller's level is untouched
}

TEST(ThreadPriorityTest, RaisingWithoutThePrivilegeIsRefusedQuietly) {
  // In a child that gave up root: lowering is always allowed, raising back is refused and leaves
  // the thread where it was.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A root child drops to an unprivileged user so that raising is refused; exit code 10 marks a
    // failed drop.
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(10);
    int code = 0;
    // lowest is the offset kLowest can really reach: with a nice value of 15, min(25, 19) - 15 =
    // 4.
    const int lowest = std::min(NiceOfThread(getpid()) + 10, 19) - NiceOfThread(getpid());
    std::thread([&] {  // not the main thread, whose level stands for the process's
      if (!SetCurrentThreadPriority(ThreadPriority::kLowest))
        code = 11;
      else if (CurrentThreadNiceOffset() != lowest)
        code = 12;
      else if (SetCurrentThreadPriority(ThreadPriority::kNormal))
        code = 13;
      else if (CurrentThreadNiceOffset() != lowest)
        code = 14;
    })
        .join();
    // _exit ends the forked copy without running the parent's exit handlers; each nonzero code
    // names the step that went wrong.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means every step in the child behaved as expected.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform
