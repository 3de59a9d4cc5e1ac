/*
 * Starts a helper program with its standard output on a pipe, then lets a test read that output
 * line by line under deadlines, signal the program and collect its exit status. The constructor
 * spawns the child and keeps only the pipe's read end. ReadLine keeps partial reads in buffer_
 * across calls, so WaitFor can scan whole lines one at a time. Wait reaps the child once and sets
 * reaped_, after which Kill and the destructor leave the pid alone.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace pelorin_test {

using Clock = std::chrono::steady_clock;

std::string BinPath(const std::string& name) { return std::string(PELORIN_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the copy that dup2 puts on stdout,
  // since a dup2 copy does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn, not posix_spawnp, so argv[0] is used as a path with no PATH search.
  int r = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so read() returns 0 once the child closes stdout, which
  // ReadLine reports as end of output.
  close(pipe_fds[1]);
  if (r != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::abort();
  }
  out_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A poll time-out or error goes back round the loop, where the recomputed time left ends the
    // wait.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof(chunk));
    // Zero means end of output; a partial line still in buffer_ is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitFor(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline covers every skipped line, so a stream of non-matching lines cannot stretch the
    // wait past timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

void ChildProcess::Kill(int signal) {
  if (!reaped_) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by signal 9 gives 137, the shell convention.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

}  // namespace pelorin_test
