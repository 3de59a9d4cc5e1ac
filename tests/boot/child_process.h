#pragma once

// Real child processes for the start-up tests: spawned with the test's environment (so they join
// the test machine through PELORIN_MACHINE), stdin and stdout on pipes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelorin_test {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string ReadLine();  // one line of its stdout without the line feed; "" at end of output
  void CloseStdin();
  void Kill(int signal);
  int Wait();  // exit code, or 128 + signal number
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};
RunResult Run(const std::string& program, const std::vector<std::string>& arguments);
// Runs the program with stdout and stderr on a new pseudo-terminal, as from a person's shell.
// The terminal turns each "\n" into "\r\n" in `output`.
RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace pelorin_test
