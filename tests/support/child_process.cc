/*
 * Starts programs with posix_spawn and connects their standard streams to pipes, /dev/null, a file
 * or a pseudo-terminal. ChildProcess keeps the test's pipe ends and a line buffer for a long-lived
 * child, and reaps it lazily through Running. Run and RunOnTerminal instead pass the child's
 * merged output to Collect, which reads it up to a deadline, kills the child if it is still
 * running and reaps it. Deadlines become poll timeouts through Milliseconds.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelorin_test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv[0]` with `in`, `out` and `err` as its standard streams (-1: the test's own).
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  // posix_spawn takes non-const char pointers, so they point into this copy, which outlives the
  // call.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor without close-on-exec, so the child keeps these streams while
  // the O_CLOEXEC originals close at exec.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137, as shells report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Milliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped to 0 once the deadline has passed, since a negative poll timeout would wait forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int OpenDevNull(int flags) {
  const int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  return fd;
}

// Reads `fd` until its writers are gone (end of file, or EIO on a terminal) or `deadline`; then
// the child is killed if still running, and reaped.
RunResult Collect(pid_t pid, int fd, Clock::time_point deadline) {
  RunResult result;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int timeout = Milliseconds(deadline);
    // With no time left, poll is skipped and polled stays 0, which kills the child below.
    const int polled = timeout == 0 ? 0 : poll(&ready, 1, timeout);
    if (polled < 0 && errno == EINTR) continue;
    if (polled != 1) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // 0 is end of file once every writer is gone; on a pseudo-terminal, read fails with EIO
    // instead, which also ends the loop.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = ExitCode(status);
  return result;
}

}  // namespace

std::string BinPath(const std::string& name) { return std::string(PELORIN_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Streams& streams) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (streams.stdin_pipe) {
    // Both ends are close-on-exec so no child inherits the test's ends; a stray write end would
    // keep the reader from ever seeing end of file.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else {
    in[0] = OpenDevNull(O_RDONLY);
  }
  if (streams.output_file.empty()) {
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else {
    out[1] = open(streams.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("cannot open " + streams.output_file);
  }
  started_ = Clock::now();
  try {
    // stderr follows stdout only into a file; with a pipe, it stays the test's own (-1).
    pid_ = Spawn(argv, in[0], out[1], streams.output_file.empty() ? -1 : out[1]);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
    throw;
  }
  // Closing the child's ends here lets ReadLine see end of file once the child and its descendants
  // close stdout.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  CloseStdin();
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before any new read, so one chunk holding several lines feeds
    // several calls.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const int left = Milliseconds(deadline);
    if (left == 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, left) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // Text after the last newline stays in buffer_ and is not returned at end of output.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitFor(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each read gets only what is left of one shared deadline, so skipped lines never lengthen the
    // total wait.
    std::optional<std::string> got = ReadLine(std::chrono::milliseconds(Milliseconds(deadline)));
    if (!got) return false;
    if (*got == line) return true;
  }
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool ChildProcess::Running() {
  // WNOHANG checks without blocking; once reaped, status_ holds the status and the pid is not
  // waited for again.
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::Kill(int signal) {
  // No signal is sent after reaping, when the pid may already belong to another process.
  if (!reaped_) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ExitCode(status_);
}

RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null_in = OpenDevNull(O_RDONLY);
  pid_t pid = -1;
  try {
    pid = Spawn(argv, null_in, out[1], out[1]);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    close(null_in);
    throw;
  }
  // The test's copy of the write end must close, or Collect would never see end of file.
  close(out[1]);
  close(null_in);
  return Collect(pid, out[0], Clock::now() + limit);
}

RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // O_NOCTTY keeps the test from taking this terminal as its controlling terminal.
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  const int null_in = OpenDevNull(O_RDONLY);
  const pid_t pid = Spawn(argv, null_in, terminal, terminal);
  close(terminal);
  close(null_in);
  // Once the child and everything it started have closed the terminal, reading ends with EIO.
  return Collect(pid, master, Clock::now() + limit);
}

}  // namespace pelorin_test
