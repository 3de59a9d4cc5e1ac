#pragma once

// Runs a program of the machine without a window and collects what it writes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace env {

// How long a probe waits for a hidden command: wmic answers in a second or two, and a probe that
// waits longer only holds up the events that carry its answer.
inline constexpr std::chrono::milliseconds kHiddenCommandTimeout{30000};

// Runs `command_line` (Windows rules: the first word is the program) and returns everything it
// wrote to its standard output and error, as bytes (at most platform::kMaxHiddenOutput), after it
// ended. A bare program name is looked up the way Windows finds "wmic": the machine's System32,
// its "wbem" folder (where Windows keeps wmic), then the directory of the running executable, each as written and with ".exe". The child joins
// the current machine. A program still running after `timeout` is killed and what it wrote is
// dropped: the result is empty, as when the program cannot be found or started, so that callers
// answer "unknown".
std::string RunHiddenCommand(std::string_view command_line,
                             std::chrono::milliseconds timeout = kHiddenCommandTimeout);

// The Windows-form path of a program by the lookup above; nullopt when there is none.
std::optional<std::string> FindMachineProgram(const std::string& program);

}  // namespace env
