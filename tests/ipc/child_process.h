#pragma once

// A program started by a test, with its standard output on a pipe read line by line.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelorin_test {

// How long a test waits for another process or a message before it calls the step failed.
inline constexpr std::chrono::milliseconds kLongWait{10000};

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the test's environment. Aborts the test process on failure to
  // start, since nothing sensible can follow.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output without its newline; nullopt at end of output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for a line equal to `line`, skipping others; false on time-out or end of output.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout);
  void Kill(int signal = SIGKILL);
  // Exit code, or 128 + signal number; -1 when it did not end within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

// Path of a program built into the build's bin directory.
std::string BinPath(const std::string& name);

}  // namespace pelorin_test
