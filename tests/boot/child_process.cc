/*
 * Starts test programs with posix_spawn and collects their exit status and output. Spawn puts
 * given descriptors onto the new process's standard streams, and ExitCode turns a wait status into
 * a shell-style number. Child holds a running process with pipes to its stdin and stdout, which a
 * test reads line by line and then closes, signals and reaps. Run and RunOnTerminal run a program
 * to completion and capture stdout and stderr together.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace pelorin_test {

namespace {

// program is used as a path with no PATH search and is also passed as argv[0]; a negative in
// leaves the child's standard input inherited.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int in, int out,
            int err) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps as a shell does, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = Spawn(program, arguments, in[0], out[1], 2);
  // The parent closes its copies of the child's ends so that end of input and end of output can be
  // seen. Stderr stays shared with the test.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (!reaped_) {
    Kill(SIGKILL);
    Wait();
  }
  CloseStdin();
  if (out_ >= 0) close(out_);
}

std::string Child::ReadLine() {
  std::string line;
  char c;
  while (read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Kill(int signal) {
  // After reaping, the pid may belong to another process.
  if (!reaped_) kill(pid_, signal);
}

int Child::Wait() {
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return ExitCode(status_);
}

RunResult Run(const std::string& program, const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = Spawn(program, arguments, null_in, out[1], out[1]);
  close(out[1]);
  close(null_in);
  RunResult result;
  char buffer[4096];
  // The pipe is drained before waitpid, because a child that fills it would block and never exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = ExitCode(status);
  return result;
}

RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both output streams go to the terminal so the program sees a terminal. O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  pid_t pid = Spawn(program, arguments, null_in, terminal, terminal);
  close(terminal);
  close(null_in);
  RunResult result;
  char buffer[4096];
  // Once the child and everything it started have closed the terminal, reading ends with EIO. A
  // program that leaves something holding the terminal ends the reading after two minutes.
  pollfd ready{master, POLLIN, 0};
  while (poll(&ready, 1, 120'000) == 1) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, n);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = ExitCode(status);
  return result;
}

}  // namespace pelorin_test
