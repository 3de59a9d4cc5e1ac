#pragma once

// Programs a test starts: the built installer, tools, peers and helper programs. They inherit the
// test's environment, so they join the test machine through PELORIN_MACHINE. Every wait is
// bounded; a child still running when its object goes is killed and reaped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelorin_test {

// How long a test waits for another process or a message before it calls the step failed.
inline constexpr std::chrono::milliseconds kLongWait{10000};

// Path of a program built into the build's bin directory.
std::string BinPath(const std::string& name);

class ChildProcess {
 public:
  struct Streams {
    // A pipe the test writes to (CloseStdin ends it); otherwise /dev/null.
    bool stdin_pipe = false;
    // When set, stdout and stderr are appended to this file; otherwise stdout is a pipe read with
    // ReadLine and stderr is the test's own.
    std::string output_file;
  };

  // Starts `argv[0]` (a path). Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Streams{}) {}
  ChildProcess(const std::vector<std::string>& argv, const Streams& streams);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout without its newline; nullopt at end of output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kLongWait);
  // Waits for a line equal to `line`, skipping others; false on time-out or end of output.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout);
  void CloseStdin();
  bool Running();
  void Kill(int signal = SIGKILL);
  // Exit code, or 128 + signal number; -1 when it did not end within `timeout` (it keeps running).
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point started_;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal number when killed
  std::string output;  // stdout and stderr together
};
// Runs the program to its end with stdin on /dev/null. A program still running after
// `limit` is killed.
RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit = std::chrono::minutes(5));
// Runs the program with stdout and stderr on a new pseudo-terminal, as from a person's shell.
// The terminal turns each "\n" into "\r\n" in `output`.
RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit = std::chrono::minutes(5));

}  // namespace pelorin_test
